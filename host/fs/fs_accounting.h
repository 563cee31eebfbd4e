// What the host file system holds, so tests can see that every path closed
// what it opened.
#pragma once

#include <cstddef>
#include <string>

namespace host::fs {

// Host file descriptors held for open file objects.
std::size_t OpenFileCount();

// How many times the host has made the file at `hostPath` durable
// (fdatasync) since the process started: a Flush, or the close of a written
// non-cached open in writeback mode.
std::size_t DataSyncCount(const std::string& hostPath);

}  // namespace host::fs
