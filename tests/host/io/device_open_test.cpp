// Conformance of opening devices: the access check against the device's
// descriptor for clients and forced kernel opens, what the create request
// carries to the driver, and devices that cannot be opened yet.
#include <gtest/gtest.h>

#include <string>

#include "zw.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// Generic rights map to file rights before the check. Everyone (WD) gets read and write, 0x12019F
// after mapping; administrators (BA) add execute and reach 0x1201BF. GENERIC_ALL maps to 0x1F01FF,
// which still needs DELETE, WRITE_DAC, WRITE_OWNER and FILE_DELETE_CHILD, so only the system entry
// (SY) satisfies it.
constexpr char16_t kControlSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// What the driver saw in the last create.
struct SeenCreate {
    ULONG options = 0;
    USHORT shareAccess = 0;
    USHORT fileAttributes = 0;
    UCHAR flags = 0;
    ACCESS_MASK desiredAccess = 0;
    // Neither KernelMode (0) nor UserMode (1), so a test that reads this before a create arrived
    // can't match either mode by accident.
    KPROCESSOR_MODE requestorMode = -1;
    ULONG fileObjectFlags = 0;
    BOOLEAN readAccess = FALSE;
    BOOLEAN writeAccess = FALSE;
    BOOLEAN sharedRead = FALSE;
    BOOLEAN sharedWrite = FALSE;
};

class DeviceOpen : public ::testing::Test {
protected:
    DeviceOpen()
    {
        // Writes into the fixture's seen_, overwriting the previous create. A create refused
        // before dispatch leaves the old values in place, and a test that installs its own
        // IRP_MJ_CREATE handler gets no snapshot.
        control_.On(IRP_MJ_CREATE, [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            PFILE_OBJECT file = location->FileObject;
            // Positional initialisation: the values must stay in the order SeenCreate declares its
            // fields. They are copied out before Complete, because a completed IRP no longer
            // belongs to the driver.
            seen_ = SeenCreate{location->Parameters.Create.Options,
                               location->Parameters.Create.ShareAccess,
                               location->Parameters.Create.FileAttributes,
                               location->Flags,
                               location->Parameters.Create.SecurityContext->DesiredAccess,
                               irp->RequestorMode,
                               file->Flags,
                               file->ReadAccess,
                               file->WriteAccess,
                               file->SharedRead,
                               file->SharedWrite};
            return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
        });
    }

    // Opens control_ from kernel mode with fixed read sharing and FILE_OPEN; callers vary the
    // access, extra object attributes and create options. On success the caller owns the handle
    // and must pass it to ZwClose.
    NTSTATUS KernelOpen(ACCESS_MASK access, ULONG attributes, HANDLE* handle, ULONG options = 0)
    {
        std::u16string path = u"\\Device\\OpenControl";
        // A UNICODE_STRING holds just a pointer and lengths, so the characters stay in a local
        // that lives until ZwCreateFile returns.
        UNICODE_STRING name = Unicode(path);
        OBJECT_ATTRIBUTES objectAttributes;
        InitializeObjectAttributes(&objectAttributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | attributes,
                                   nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        return ZwCreateFile(handle, access, &objectAttributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ, FILE_OPEN, options, nullptr, 0);
    }

    // Declared before control_, which is built on it; reverse destruction then removes the device
    // before its driver.
    TestDriver driver_{u"OpenTest"};
    TestDevice control_{driver_, u"\\Device\\OpenControl", DO_BUFFERED_IO, FILE_DEVICE_UNKNOWN, kControlSddl};
    SeenCreate seen_;
};

TEST_F(DeviceOpen, ClientsAreGrantedWhatTheDescriptorAllowsTheirIdentity)
{
    struct Case {
        const char* who;
        security::IdentityPtr identity;
        ACCESS_MASK access;
        NTSTATUS expected;
    };
    // Pairs around each limit of the descriptor. FILE_READ_DATA shows that a specific right is
    // covered by a generic grant, while execute and DELETE are each a single right missing from
    // what Everyone gets.
    const Case cases[] = {
        {"system, all", security::System(), GENERIC_ALL, STATUS_SUCCESS},
        {"admin, read+write+execute", security::Administrator(5001, 5001),
         GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, STATUS_SUCCESS},
        {"admin, all", security::Administrator(5001, 5001), GENERIC_ALL, STATUS_ACCESS_DENIED},
        {"user, read+write", security::User(5002, 5002), GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"user, read data", security::User(5002, 5002), FILE_READ_DATA, STATUS_SUCCESS},
        {"user, all", security::User(5002, 5002), GENERIC_ALL, STATUS_ACCESS_DENIED},
        {"user, execute", security::User(5002, 5002), GENERIC_EXECUTE, STATUS_ACCESS_DENIED},
        {"user, delete", security::User(5002, 5002), DELETE, STATUS_ACCESS_DENIED},
    };
    int creates = 0;
    for (const Case& c : cases) {
        // A new process per case, so each open is judged by that case's identity alone. Its handle
        // is left for the end of the process to close.
        Process process(c.identity);
        Handle handle = 0;
        EXPECT_NT_STATUS(c.expected, process.Open(u"\\Device\\OpenControl", c.access, &handle)) << c.who;
        // Counts the cases expected to succeed, four in this table, to compare with the creates
        // the driver received.
        creates += NT_SUCCESS(c.expected) ? 1 : 0;
    }
    // Refused opens never reach the driver.
    EXPECT_EQ(control_.Calls(IRP_MJ_CREATE), creates);
}

TEST_F(DeviceOpen, KernelOpensAreTrustedUnlessTheyAskForTheCheck)
{
    // Makes the calling thread act as an ordinary user for the whole test. That user may not have
    // GENERIC_ALL, so the first open can succeed only if the identity is not consulted.
    security::ActAs asUser(security::User(5003, 5003));
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(GENERIC_ALL, 0, &handle));
    EXPECT_EQ(seen_.flags & SL_FORCE_ACCESS_CHECK, 0);
    EXPECT_EQ(seen_.requestorMode, KernelMode);
    // The driver sees the mapped file rights; the generic bit does not survive into the create.
    EXPECT_EQ(seen_.desiredAccess, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_NT_SUCCESS(ZwClose(handle));

    // Same identity and access as the first open, with only the force flag added. The denial comes
    // before dispatch, so seen_ changes again only with the GENERIC_READ open that follows.
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, KernelOpen(GENERIC_ALL, OBJ_FORCE_ACCESS_CHECK, &handle));
    ASSERT_NT_SUCCESS(KernelOpen(GENERIC_READ, OBJ_FORCE_ACCESS_CHECK, &handle));
    EXPECT_EQ(seen_.flags & SL_FORCE_ACCESS_CHECK, SL_FORCE_ACCESS_CHECK);
    // Forcing the check does not turn the request into a user-mode one: a driver has to look at
    // the flag as well as the mode.
    EXPECT_EQ(seen_.requestorMode, KernelMode);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(DeviceOpen, TheCreateCarriesDispositionOptionsSharingAndTheMappedAccess)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(GENERIC_READ, 0, &handle,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS));
    // The disposition sits in the top byte and the options in the low 24 bits. Here FILE_OPEN is 1
    // and the options add up to 0x828, giving 0x01000828.
    EXPECT_EQ(seen_.options, (static_cast<ULONG>(FILE_OPEN) << 24) |
                                 (FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS));
    EXPECT_EQ(seen_.shareAccess, FILE_SHARE_READ);
    EXPECT_EQ(seen_.fileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(seen_.desiredAccess, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
    EXPECT_EQ(seen_.fileObjectFlags & (FO_SYNCHRONOUS_IO | FO_NO_INTERMEDIATE_BUFFERING | FO_RANDOM_ACCESS),
              static_cast<ULONG>(FO_SYNCHRONOUS_IO | FO_NO_INTERMEDIATE_BUFFERING | FO_RANDOM_ACCESS));
    // The file object's access flags follow the granted access and its sharing flags the share
    // mode, so read-only access with FILE_SHARE_READ sets just the two read flags.
    EXPECT_TRUE(seen_.readAccess);
    EXPECT_FALSE(seen_.writeAccess);
    EXPECT_TRUE(seen_.sharedRead);
    EXPECT_FALSE(seen_.sharedWrite);
    EXPECT_NT_SUCCESS(ZwClose(handle));

    // The second create replaces seen_, so the checks below describe the client's open. A client
    // asks for no forcing itself, yet its create carries the flag, and its file object is
    // synchronous and shared for writing.
    Process user(security::User(5004, 5004));
    Handle clientHandle = 0;
    ASSERT_NT_SUCCESS(user.Open(u"\\Device\\OpenControl", GENERIC_READ | GENERIC_WRITE, &clientHandle));
    EXPECT_EQ(seen_.requestorMode, UserMode);
    EXPECT_EQ(seen_.flags & SL_FORCE_ACCESS_CHECK, SL_FORCE_ACCESS_CHECK);
    EXPECT_TRUE(seen_.writeAccess);
    EXPECT_TRUE(seen_.sharedWrite);
    EXPECT_EQ(seen_.fileObjectFlags & FO_SYNCHRONOUS_IO, static_cast<ULONG>(FO_SYNCHRONOUS_IO));
}

TEST_F(DeviceOpen, ADeviceStillInitializingCannotBeOpened)
{
    // The last argument leaves the device with DO_DEVICE_INITIALIZING set, which is the state
    // under test. It is declared before the process, so the process and its handle go first at the
    // end.
    TestDevice initializing(driver_, u"\\Device\\OpenInitializing", 0, FILE_DEVICE_UNKNOWN, {}, false);
    Process system(security::System());
    Handle handle = 0;
    EXPECT_NT_STATUS(STATUS_NO_SUCH_DEVICE, system.Open(u"\\Device\\OpenInitializing", GENERIC_READ, &handle));
    EXPECT_EQ(initializing.Calls(IRP_MJ_CREATE), 0);
    // Clearing this one flag is the only change between the two opens, so the refusal can't come
    // from the name or the descriptor.
    initializing.object()->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_NT_SUCCESS(system.Open(u"\\Device\\OpenInitializing", GENERIC_READ, &handle));
    EXPECT_EQ(initializing.Calls(IRP_MJ_CREATE), 1);
}

TEST_F(DeviceOpen, AFailedCreateLeavesNothingOpen)
{
    // Baselines are taken after the fixture has created its driver and device, so those objects
    // don't count as leaks.
    size_t handlesBefore = ob::HandleCount();
    size_t objectsBefore = ob::ObjectCount();
    // Replaces the fixture's handler, so the open passes the access check and fails in the driver
    // itself.
    control_.On(IRP_MJ_CREATE, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SHARING_VIOLATION); });
    // A recognisable value rather than null, to show that a failed open doesn't write the caller's
    // handle at all.
    HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, KernelOpen(GENERIC_READ, 0, &handle));
    EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1234));
    EXPECT_EQ(ob::HandleCount(), handlesBefore);
    EXPECT_EQ(ob::ObjectCount(), objectsBefore);
    // A file object whose create failed was never open to the driver, so neither cleanup nor close
    // may follow.
    EXPECT_EQ(control_.Calls(IRP_MJ_CLEANUP), 0);
    EXPECT_EQ(control_.Calls(IRP_MJ_CLOSE), 0);
    EXPECT_EQ(control_.object()->ReferenceCount, 0);
}

TEST_F(DeviceOpen, AFileSystemChecksFilesBelowItsVolumeButTheVolumeItselfIsChecked)
{
    TestDriver fileSystem(u"OpenTestFs", true);
    TestDevice volume(fileSystem, u"\\Device\\OpenTestVolume", 0, FILE_DEVICE_DISK_FILE_SYSTEM, u"D:P(A;;GA;;;SY)");
    Process user(security::User(5005, 5005));
    Handle handle = 0;
    // The name ends at the device, so its descriptor applies, and that grants access to the system
    // alone.
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, user.Open(u"\\Device\\OpenTestVolume", GENERIC_READ, &handle));
    // With a path left over after the device name, the same user gets through to the driver. The
    // single create counted below is this one, since the denied open never arrived.
    EXPECT_NT_SUCCESS(user.Open(u"\\Device\\OpenTestVolume\\tmp\\file", GENERIC_READ, &handle));
    EXPECT_EQ(volume.Calls(IRP_MJ_CREATE), 1);
    user.CloseAll();
}

}  // namespace
}  // namespace host::test
