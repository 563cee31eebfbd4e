// The drive-T: fixture.
#include "tests/host/fs/host_fs_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/fs/drive_map.h"
#include "host/fs/fs_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/utf16.h"
#include "host/test_control.h"

namespace host::test {

void HostFsTest::SetUp()
{
    // Done at both ends of a test, so that fault settings do not carry over from one test to the
    // next, and before MapDrive so that the mapping starts from the reset state.
    host::fault::Reset();
    // A writable array, because mkdtemp replaces the six X characters in place. Each test thereby
    // gets a new folder of its own.
    char pattern[] = "/tmp/marovel-hostfs-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    folder_ = pattern;
    // Opened to others, so that impersonated users reach what their own
    // rights allow below it.
    ASSERT_EQ(0, ::chmod(folder_.c_str(), 0777));
    ASSERT_NT_SUCCESS(host::fs::MapDrive(kLetter, folder_));
    // Taken after the mapping, so that handles the mapping itself may hold belong to the baseline
    // and are not reported as left open by the test.
    handlesBefore_ = host::ob::HandleCount();
}

void HostFsTest::TearDown()
{
    // Both counts are compared before UnmapAll, so that its cleanup cannot hide something the test
    // left open.
    EXPECT_EQ(handlesBefore_, host::ob::HandleCount()) << "a test left a system handle open";
    EXPECT_EQ(0u, host::fs::OpenFileCount()) << "a host descriptor is still held";
    host::fs::UnmapAll();
    host::fault::Reset();
    // With an error_code remove_all reports failure without throwing, and a failed cleanup does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string HostFsTest::HostPath(const std::string& relative) const
{
    // An empty name gives the folder itself without a trailing slash, the form in which tests pass
    // the drive's root to MapDrive.
    return relative.empty() ? folder_ : folder_ + "/" + relative;
}

std::u16string HostFsTest::NtPath(std::u16string_view relative)
{
    return std::u16string(u"\\??\\") + kLetter + u":\\" + std::u16string(relative);
}

void HostFsTest::MakeFile(const std::string& relative, const std::string& content, mode_t mode)
{
    std::string path = HostPath(relative);
    {
        // The inner scope closes the stream, and so flushes it, before the mode is set. An
        // existing file is truncated and written anew, which lets a loop call this again for the
        // same name.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }
    // Set after writing, so that a read-only mode such as 0444 does not get in the way of filling
    // the file, and explicitly, so that the umask has no say in it.
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

void HostFsTest::MakeFolder(const std::string& relative, mode_t mode)
{
    std::string path = HostPath(relative);
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
    // mkdir applies the umask to its mode; this gives the folder exactly the bits asked for.
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

bool HostFsTest::HostExists(const std::string& relative) const
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a dangling link counts as existing here, while
    // HostSize follows it and gives -1.
    return ::lstat(HostPath(relative).c_str(), &st) == 0;
}

long long HostFsTest::HostSize(const std::string& relative) const
{
    struct stat st {};
    return ::stat(HostPath(relative).c_str(), &st) == 0 ? st.st_size : -1;
}

std::string HostFsTest::HostContent(const std::string& relative) const
{
    // A missing or unreadable file gives an empty string, the same as an empty file; HostSize
    // tells a missing file from an empty one.
    std::ifstream in(HostPath(relative), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

NTSTATUS HostFsTest::Create(std::u16string_view relative, ACCESS_MASK access, ULONG share, ULONG disposition,
                            ULONG options, HANDLE* handle, ULONG_PTR* information, ULONG attributes)
{
    return CreatePath(NtPath(relative), access, share, disposition, options, handle, information, attributes);
}

NTSTATUS HostFsTest::CreatePath(const std::u16string& fullPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                                ULONG options, HANDLE* handle, ULONG_PTR* information, ULONG attributes)
{
    // UNICODE_STRING takes a non-const buffer and does not own it, so a local copy supplies the
    // characters and outlives the call.
    std::u16string path = fullPath;
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>(path.size() * sizeof(char16_t));
    name.MaximumLength = name.Length;
    name.Buffer = path.data();
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &name, attributes, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    // FILE_SUPERSEDED is 0, so a zeroed field could pass for a real result. This value makes an
    // Information that the call did not write stand out.
    ioStatus.Information = 0xBAD;
    NTSTATUS status = ZwCreateFile(handle, access, &objectAttributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                   disposition, options, nullptr, 0);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

NTSTATUS HostFsTest::Open(std::u16string_view relative, ACCESS_MASK access, ULONG share, HANDLE* handle, ULONG options)
{
    return Create(relative, access, share, FILE_OPEN, options, handle);
}

NTSTATUS HostFsTest::Read(HANDLE handle, const LONGLONG* offset, void* buffer, ULONG length, ULONG_PTR* count)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER at;
    // Without an offset a null pointer is passed below, and the 0 stored here is not used. An
    // offset of 0 is therefore different from none: it reads from the start and not from the
    // current position.
    at.QuadPart = offset != nullptr ? *offset : 0;
    NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length,
                                 offset != nullptr ? &at : nullptr, nullptr);
    *count = ioStatus.Information;
    return status;
}

NTSTATUS HostFsTest::Write(HANDLE handle, const LONGLONG* offset, const void* buffer, ULONG length, ULONG_PTR* count)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER at;
    at.QuadPart = offset != nullptr ? *offset : 0;
    // The parameter is not const in the Zw interface, though a write only reads from the buffer.
    NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, const_cast<void*>(buffer), length,
                                  offset != nullptr ? &at : nullptr, nullptr);
    *count = ioStatus.Information;
    return status;
}

NTSTATUS HostFsTest::Query(HANDLE handle, void* information, ULONG length, FILE_INFORMATION_CLASS kind)
{
    IO_STATUS_BLOCK ioStatus{};
    return ZwQueryInformationFile(handle, &ioStatus, information, length, kind);
}

NTSTATUS HostFsTest::Set(HANDLE handle, const void* information, ULONG length, FILE_INFORMATION_CLASS kind)
{
    IO_STATUS_BLOCK ioStatus{};
    return ZwSetInformationFile(handle, &ioStatus, const_cast<void*>(information), length, kind);
}

// aligned_alloc is given a size that is a multiple of the alignment, so the request is rounded up:
// 1 becomes 4096, 8193 becomes 12288, and 16384 stays as it is.
AlignedBuffer::AlignedBuffer(std::size_t size)
    : data_(static_cast<unsigned char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)))
{
}

AlignedBuffer::~AlignedBuffer()
{
    // Memory from aligned_alloc is released with free, not delete. Copying is deleted in the
    // class, so each block is released once.
    std::free(data_);
}

}  // namespace host::test
