// Object headers and reference counting. Every object the object manager
// knows (directories, symbolic links, devices, drivers, file objects) is an
// Object: a kind, a reference count, a handle count and, while it is named, its
// place in the namespace. Objects the driver sees (DEVICE_OBJECT, FILE_OBJECT,
// DRIVER_OBJECT) carry their platform record as a body preceded by a small
// prefix that leads back to the Object, so ObfDereferenceObject can take any
// body pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "io.h"

namespace host::ob {

enum class ObjectKind { Directory, SymbolicLink, Device, Driver, File };

class Directory;

class Object {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind kind() const { return kind_; }

    // The reference count after the change. The last Release runs
    // LastReferenceGone, which by default deletes the object.
    long AddReference();
    long Release();
    long references() const { return references_.load(std::memory_order_relaxed); }

    // Handle bookkeeping, called by the handle tables only.
    void HandleOpened();
    void HandleClosed();

    // The platform record the driver sees, or nullptr for host-only objects.
    virtual void* Body() { return nullptr; }

protected:
    // A new object holds one reference, its creator's.
    explicit Object(ObjectKind kind);
    virtual ~Object();

    virtual void LastReferenceGone() { delete this; }
    virtual void LastHandleClosed() {}

private:
    friend class Namespace;

    const ObjectKind kind_;
    std::atomic<long> references_{1};
    std::atomic<long> handles_{0};
    // Guarded by the namespace lock.
    Directory* parent_ = nullptr;
    std::u16string name_;
};

// Live objects of every kind.
size_t LiveObjectCount();

// A counted reference to an object.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref Adopt(T* object) { return Ref(object); }
    // Adds a reference of its own.
    static Ref Share(T* object)
    {
        if (object != nullptr) {
            object->AddReference();
        }
        return Ref(object);
    }
    Ref(const Ref& other) : object_(other.object_)
    {
        if (object_ != nullptr) {
            object_->AddReference();
        }
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <class U>
    Ref(Ref<U>&& other) noexcept : object_(other.Detach())
    {
    }
    Ref& operator=(Ref other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Reset(); }

    void Reset()
    {
        if (T* object = std::exchange(object_, nullptr)) {
            object->Release();
        }
    }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// The prefix in front of a platform body: the owner and a check value, so a
// pointer that is not an object body stops the system instead of corrupting it.
struct BodyPrefix {
    Object* owner;
    std::uint64_t magic;
};
constexpr std::uint64_t kBodyMagic = 0x4F424A4D41524F56ull;  // "VORAMJBO"

template <class Body>
struct EmbeddedBody {
    BodyPrefix prefix;
    Body body;
};

template <class Body>
void InitializeBody(EmbeddedBody<Body>* embedded, Object* owner)
{
    embedded->prefix.owner = owner;
    embedded->prefix.magic = kBodyMagic;
    embedded->body = Body{};
}

// The object whose body `body` is; bug-checks when it is not one.
Object* ObjectFromBody(const void* body, const char* routine);

}  // namespace host::ob
