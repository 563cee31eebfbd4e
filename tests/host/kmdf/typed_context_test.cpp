// Conformance of typed contexts: allocated with their object, zero-filled,
// found by their type's UniqueType (NULL for a type the object lacks), and a
// further context added once per type.
#include <gtest/gtest.h>

#include <cstring>

#include "test_kmdf_driver.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

// Checks typed contexts on the device, work item and wait lock that the loaded driver leaves in
// TestDriver(), so Load has to succeed before a handle is used. Lookups go through the generated
// accessors, or through WdfObjectGetTypedContextWorker where a test supplies its own type record.
// EXTRA_CONTEXT is private to these tests, so an object has it only after a test adds it with
// WdfObjectAllocateContext.
struct EXTRA_CONTEXT {
    ULONGLONG Words[40];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(EXTRA_CONTEXT, GetExtraContext)

template <class T>
bool IsZeroFilled(const T* context, size_t from = 0)
{
    // T alone sets how far the scan goes, so a caller checking more bytes than a context type has
    // passes a pointer to a larger array type.
    const auto* bytes = reinterpret_cast<const unsigned char*>(context);
    for (size_t i = from; i < sizeof(T); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

using TypedContexts = KmdfDriverTest;

TEST_F(TypedContexts, ContextsComeZeroFilledWithTheirObject)
{
    ASSERT_NT_SUCCESS(Load());
    TEST_DEVICE_CONTEXT* device = GetTestDeviceContext(TestDriver().device);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(0u, device->Marker);
    EXPECT_EQ(TestDriver().workItem, device->WorkItem) << "set by DriverEntry";
    // The scan starts at Padding because WorkItem, which lies before it, already holds a handle.
    EXPECT_TRUE(IsZeroFilled(device, offsetof(TEST_DEVICE_CONTEXT, Padding)));
    TEST_WORK_CONTEXT* work = GetTestWorkContext(TestDriver().workItem);
    ASSERT_NE(nullptr, work);
    EXPECT_TRUE(IsZeroFilled(work));
    EXPECT_EQ(0u, reinterpret_cast<ULONG_PTR>(device) % 16) << "contexts are pool-aligned";
}

TEST_F(TypedContexts, AnObjectWithoutAContextOfTheTypeGivesNull)
{
    ASSERT_NT_SUCCESS(Load());
    EXPECT_EQ(nullptr, GetTestWorkContext(TestDriver().device));
    EXPECT_EQ(nullptr, GetTestDeviceContext(TestDriver().workItem));
    EXPECT_EQ(nullptr, GetTestDeviceContext(TestDriver().lock));
}

TEST_F(TypedContexts, TheContextIsFoundThroughAnyTypeRecordWithTheSameUniqueType)
{
    ASSERT_NT_SUCCESS(Load());
    // Another module's copy of the type record points at the same unique type.
    WDF_OBJECT_CONTEXT_TYPE_INFO copy = *WDF_GET_CONTEXT_TYPE_INFO(TEST_DEVICE_CONTEXT);
    EXPECT_EQ(GetTestDeviceContext(TestDriver().device), WdfObjectGetTypedContextWorker(TestDriver().device, &copy));
    WDF_OBJECT_CONTEXT_TYPE_INFO stranger = copy;
    // Name and size still match the device's context; only the UniqueType pointer differs, and
    // that alone must make the lookup fail.
    stranger.UniqueType = &stranger;
    EXPECT_EQ(nullptr, WdfObjectGetTypedContextWorker(TestDriver().device, &stranger));
}

TEST_F(TypedContexts, AFurtherContextIsAddedOncePerType)
{
    ASSERT_NT_SUCCESS(Load());
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, EXTRA_CONTEXT);
    PVOID first = nullptr;
    ASSERT_NT_SUCCESS(WdfObjectAllocateContext(TestDriver().lock, &attributes, &first));
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(IsZeroFilled(static_cast<EXTRA_CONTEXT*>(first)));
    EXPECT_EQ(first, GetExtraContext(TestDriver().lock));
    // Marks the last of the 40 words, so the check after the second call shows the context was
    // neither replaced nor cleared.
    static_cast<EXTRA_CONTEXT*>(first)->Words[39] = 7;

    PVOID second = nullptr;
    // STATUS_OBJECT_NAME_EXISTS is an informational code that NT_SUCCESS accepts, so the exact
    // status is compared.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_EXISTS, WdfObjectAllocateContext(TestDriver().lock, &attributes, &second));
    EXPECT_EQ(first, second) << "the context already there";
    EXPECT_EQ(7u, GetExtraContext(TestDriver().lock)->Words[39]);

    // An override enlarges the context; one smaller than the type is refused.
    attributes.ContextSizeOverride = sizeof(EXTRA_CONTEXT) + 64;
    PVOID larger = nullptr;
    // The lock already has an EXTRA_CONTEXT, so the work item takes the larger one: 320 + 64 = 384
    // bytes, all expected to be zero.
    ASSERT_NT_SUCCESS(WdfObjectAllocateContext(TestDriver().workItem, &attributes, &larger));
    EXPECT_TRUE(IsZeroFilled(static_cast<unsigned char(*)[sizeof(EXTRA_CONTEXT) + 64]>(larger)));
    attributes.ContextSizeOverride = 8;
    PVOID smaller = nullptr;
    // The device has no EXTRA_CONTEXT yet, so the refusal can only come from the size: 8 bytes
    // against 320.
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, WdfObjectAllocateContext(TestDriver().device, &attributes, &smaller));
}

}  // namespace
}  // namespace host::test
