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

// A request as the log has it: in words, with what the client supplied
// escaped, and the target and image as the client sent them.
struct DescribedRequest {
    std::string text;  // "mount \??\C:\a.img on E:", "unmount \??\MarovelDisk_data\"
    std::string target;
    std::string image;
};

// Nothing for requests the log leaves out.
std::optional<DescribedRequest> DescribeControlRequest(ULONG code, const uint8_t* input, size_t length);

// How loud the log is about an outcome: LOG_INFO for a success, LOG_ERR for
// a failure of the daemon, the image or the host, LOG_WARNING for a refusal
// of what was asked (access, a name in use, no such disk, a bad request).
int PriorityOf(NTSTATUS status);

// The mount point a volume mount's reply names, for the log line.
std::string VolumeNameFromReply(const uint8_t* output, size_t length);

// "2026-12-18T19:20:46Z".
std::string LogTime();

}  // namespace marovel::daemon
