// Whole-disk transfers as users run them: `marovel read`/`write` through the
// daemon, dd with O_DIRECT on a raw file, and qemu-img convert from and to a
// LUKS image, each of the same bytes in the same cache mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

// `marovel read DRIVE -o OUT` or `marovel write DRIVE -i IN` of `bytes`.
std::vector<std::string> MarovelTransferCommand(const std::string& marovel, const std::string& socket,
                                                const std::string& drive, bool write, const std::string& file,
                                                uint64_t bytes);
// dd of `bytes` in 1 MiB blocks from `raw` to /dev/null, or from `source`
// over `raw`; O_DIRECT on `raw` when `direct`.
std::vector<std::string> DdCommand(const std::string& raw, bool write, const std::string& source, uint64_t bytes,
                                   bool direct);
// qemu-img convert of the LUKS image `luks` to the raw file `out`, or of the
// raw file `source` into `luks` (which exists, of the same size).
std::vector<std::string> QemuConvertCommand(const std::string& luks, bool write, const std::string& file, bool direct);

// Runs `command` and accounts `bytes` in 1 MiB requests, the CPU of the
// command and of `otherPid` (the daemon, or 0).
Measurement TimeTransfer(const std::vector<std::string>& command, uint64_t bytes, int otherPid);

}  // namespace marovel::bench
