// The host's own text helpers: status names, the errno mapping and UTF-16
// conversion.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "host/rtl/errno_status.h"
#include "host/rtl/status_names.h"
#include "host/rtl/utf16.h"
#include "tests/support/status_assertions.h"

namespace {

TEST(StatusNames, NameEveryPlatformStatusAndFormatItWithItsValue)
{
    // The samples span the four NTSTATUS severities: success, warning (STATUS_BUFFER_OVERFLOW),
    // error (STATUS_AUTH_TAG_MISMATCH) and informational (STATUS_OBJECT_NAME_EXISTS), so a name
    // lookup limited to errors would not pass.
    EXPECT_STREQ(host::StatusName(STATUS_SUCCESS), "STATUS_SUCCESS");
    EXPECT_STREQ(host::StatusName(STATUS_BUFFER_OVERFLOW), "STATUS_BUFFER_OVERFLOW");
    EXPECT_STREQ(host::StatusName(STATUS_AUTH_TAG_MISMATCH), "STATUS_AUTH_TAG_MISMATCH");
    EXPECT_STREQ(host::StatusName(STATUS_OBJECT_NAME_EXISTS), "STATUS_OBJECT_NAME_EXISTS");
    EXPECT_EQ(host::FormatStatus(STATUS_OBJECT_NAME_COLLISION), "STATUS_OBJECT_NAME_COLLISION (0xC0000035)");
    // The value is padded to eight hex digits: 0x102 prints as 0x00000102.
    EXPECT_EQ(host::FormatStatus(STATUS_TIMEOUT), "STATUS_TIMEOUT (0x00000102)");
}

TEST(StatusNames, AnUnknownStatusHasNoNameAndFormatsAsHex)
{
    // An unknown status gives a null pointer, not an empty string, so a caller must test the
    // result before printing it.
    EXPECT_EQ(host::StatusName(static_cast<NTSTATUS>(0xC0001234)), nullptr);
    EXPECT_EQ(host::FormatStatus(static_cast<NTSTATUS>(0xC0001234)), "0xC0001234");
}

struct ErrnoCase {
    int error;
    NTSTATUS status;
};

TEST(ErrnoStatus, MapsHostErrorsToThePlatformsStatuses)
{
    // The mapping is many to one, so an errno cannot be recovered from its status: EACCES and
    // EPERM share one, as do EIO and EHOSTDOWN.
    const ErrnoCase cases[] = {
        {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {ENOTDIR, STATUS_OBJECT_PATH_NOT_FOUND},
        {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
        {EACCES, STATUS_ACCESS_DENIED},
        {EPERM, STATUS_ACCESS_DENIED},
        {EEXIST, STATUS_OBJECT_NAME_COLLISION},
        {ENOSPC, STATUS_DISK_FULL},
        {EDQUOT, STATUS_DISK_FULL},
        {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
        {ENOMEM, STATUS_INSUFFICIENT_RESOURCES},
        {EMFILE, STATUS_TOO_MANY_OPENED_FILES},
        {ENFILE, STATUS_TOO_MANY_OPENED_FILES},
        {EINVAL, STATUS_INVALID_PARAMETER},
        {ENAMETOOLONG, STATUS_NAME_TOO_LONG},
        {EBUSY, STATUS_DEVICE_BUSY},
        {EIO, STATUS_IO_DEVICE_ERROR},
        {EBADF, STATUS_INVALID_HANDLE},
        {ETXTBSY, STATUS_SHARING_VIOLATION},
        {EOPNOTSUPP, STATUS_NOT_SUPPORTED},
        {EHOSTDOWN, STATUS_IO_DEVICE_ERROR},
    };
    for (const ErrnoCase& c : cases) {
        EXPECT_NT_STATUS(c.status, host::StatusFromErrno(c.error)) << "errno " << c.error;
    }
}

TEST(Utf16, RoundTripsTextOfEveryLength)
{
    // The samples hold UTF-8 sequences of one to four bytes. The last one starts with a character
    // above U+FFFF, which becomes a surrogate pair: 9 bytes turn into 7 UTF-16 units and must come
    // back as 9.
    const std::string samples[] = {"", "C:\\var\\lib\\a.img", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x92\xBE disk"};
    const std::u16string expected[] = {u"", u"C:\\var\\lib\\a.img", u"caf\u00E9", u"\u20AC", u"\U0001F4BE disk"};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(host::FromUtf8(samples[i]), expected[i]) << samples[i];
        EXPECT_EQ(host::ToUtf8(expected[i]), samples[i]);
    }
}

TEST(Utf16, ReplacesMalformedInputWithTheReplacementCharacter)
{
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(host::FromUtf8("a\xFF"
                             "b"),
              u"a\uFFFDb");
    EXPECT_EQ(host::FromUtf8("\xC3"), u"\uFFFD") << "a sequence cut short";
    // Each rejected byte gets its own replacement character, so two bytes give two and the encoded
    // surrogate below gives three.
    EXPECT_EQ(host::FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD") << "an overlong form";
    EXPECT_EQ(host::FromUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "an encoded surrogate";
    // An unpaired surrogate becomes the three bytes of U+FFFD, and conversion goes on with the x
    // after it.
    EXPECT_EQ(host::ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Utf16, ViewsOnlyTheCountedCharacters)
{
    WCHAR text[] = u"abcdef";
    // UNICODE_STRING lengths are in bytes: 6 is three characters, and 14 is the whole array with
    // its terminator. The view must follow the first number, not the capacity or the terminator.
    UNICODE_STRING s{6, 14, text};
    EXPECT_EQ(host::View(s), u"abc");
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_TRUE(host::View(empty).empty());
}

}  // namespace
