// What the daemon's log says of a control request: which mount or unmount
// it is, in words, from the wire record. Only the target fields are read;
// the key material in a mount request is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nt_base.h"

namespace marovel::daemon {

// "mount \??\C:\a.img on E:", "mount \??\C:\a.img as a volume", "unmount E:",
// "unmount \??\MarovelDisk_data\"; nothing for requests the log leaves out.
std::optional<std::string> DescribeControlRequest(ULONG code, const uint8_t* input, size_t length);

// The mount point a volume mount's reply names, for the log line.
std::string VolumeNameFromReply(const uint8_t* output, size_t length);

// "2026-12-18T19:20:46Z".
std::string LogTime();

}  // namespace marovel::daemon
