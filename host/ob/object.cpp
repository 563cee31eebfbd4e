// Object headers: reference and handle counts, and finding an object from
// the platform record the driver holds.
#include "host/ob/object.h"

#include <string>

#include "host/ke/bugcheck.h"

namespace host::ob {
namespace {

std::atomic<size_t> liveObjects{0};

// The platform's stop code for a reference count that went wrong or a pointer
// that is not an object.
constexpr ULONG REFERENCE_BY_POINTER = 0x00000018;
constexpr ULONG BAD_OBJECT_HEADER = 0x00000189;

}  // namespace

Object::Object(ObjectKind kind) : kind_(kind)
{
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object()
{
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

long Object::AddReference()
{
    long count = references_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count <= 1) {
        BugCheck(REFERENCE_BY_POINTER, "a reference was added to an object whose last reference was gone");
    }
    return count;
}

long Object::Release()
{
    long count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0) {
        BugCheck(REFERENCE_BY_POINTER, "an object's reference count fell below zero");
    }
    if (count == 0) {
        LastReferenceGone();
    }
    return count;
}

void Object::HandleOpened()
{
    handles_.fetch_add(1, std::memory_order_relaxed);
}

void Object::HandleClosed()
{
    if (handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        LastHandleClosed();
    }
}

size_t LiveObjectCount()
{
    return liveObjects.load(std::memory_order_relaxed);
}

Object* ObjectFromBody(const void* body, const char* routine)
{
    if (body == nullptr) {
        BugCheck(BAD_OBJECT_HEADER, std::string(routine) + " was given a NULL object");
    }
    auto* prefix = reinterpret_cast<const BodyPrefix*>(static_cast<const char*>(body) - sizeof(BodyPrefix));
    if (prefix->magic != kBodyMagic || prefix->owner == nullptr) {
        BugCheck(BAD_OBJECT_HEADER, std::string(routine) + " was given a pointer that is not an object");
    }
    return prefix->owner;
}

}  // namespace host::ob
