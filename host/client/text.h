// The text a user-mode program needs around the client API: UTF-16 names to
// and from the UTF-8 of host paths and messages, the drive that holds the
// host's own files, and statuses by name for its messages (the Win32-style
// layer of a command line). The host's own helpers, offered to user mode
// under the client's name.
#pragma once

#include "host/fs/drive_map.h"
#include "host/rtl/status_names.h"
#include "host/rtl/utf16.h"

namespace host::client {

// Malformed UTF-8 becomes U+FFFD, one per bad byte; an unpaired surrogate too.
using host::FromUtf8;
using host::ToUtf8;
// The system drive's letter and the host folder behind it: \??\C:\a\b is
// /a/b.
using host::fs::kSystemDriveLetter;
using host::fs::kSystemDriveRoot;
// "STATUS_OBJECT_NAME_COLLISION" (nullptr for a status without a name), and
// "STATUS_OBJECT_NAME_COLLISION (0xC0000035)".
using host::FormatStatus;
using host::StatusName;

}  // namespace host::client
