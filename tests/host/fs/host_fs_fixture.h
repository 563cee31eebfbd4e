// A host folder mapped as drive T: and the Zw calls the driver makes on the
// files below it. Teardown checks that no host descriptor and no system
// handle is left and removes the folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "zw.h"
#include "tests/support/status_assertions.h"

namespace host::test {

class HostFsTest : public ::testing::Test {
protected:
    static constexpr char16_t kLetter = u'T';
    static constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    static constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT;

    void SetUp() override;
    void TearDown() override;

    // <folder>/<relative>, with '/' between components.
    std::string HostPath(const std::string& relative) const;
    // \??\T:\<relative>, the name the driver would open.
    static std::u16string NtPath(std::u16string_view relative);

    void MakeFile(const std::string& relative, const std::string& content, mode_t mode = 0644);
    void MakeFolder(const std::string& relative, mode_t mode = 0755);
    bool HostExists(const std::string& relative) const;
    // -1 when missing.
    long long HostSize(const std::string& relative) const;
    std::string HostContent(const std::string& relative) const;

    // ZwCreateFile of \??\T:\<relative>.
    NTSTATUS Create(std::u16string_view relative, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                    HANDLE* handle, ULONG_PTR* information = nullptr,
                    ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    // ZwCreateFile of an object-manager path.
    NTSTATUS CreatePath(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                        HANDLE* handle, ULONG_PTR* information = nullptr,
                        ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE);
    // A synchronous open of an existing file.
    NTSTATUS Open(std::u16string_view relative, ACCESS_MASK access, ULONG share, HANDLE* handle, ULONG options = kSync);
    // ZwReadFile / ZwWriteFile at `offset`, or at the current position when
    // `offset` is nullptr.
    NTSTATUS Read(HANDLE handle, const LONGLONG* offset, void* buffer, ULONG length, ULONG_PTR* count);
    NTSTATUS Write(HANDLE handle, const LONGLONG* offset, const void* buffer, ULONG length, ULONG_PTR* count);
    NTSTATUS Query(HANDLE handle, void* information, ULONG length, FILE_INFORMATION_CLASS kind);
    NTSTATUS Set(HANDLE handle, const void* information, ULONG length, FILE_INFORMATION_CLASS kind);

    std::string folder_;
    std::size_t handlesBefore_ = 0;
};

// A buffer whose start is aligned to 4096 bytes.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    unsigned char* data() { return data_; }

private:
    unsigned char* data_;
};

}  // namespace host::test
