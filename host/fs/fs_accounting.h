// What the host file system holds, so tests can see that every path closed
// what it opened.
#pragma once

#include <cstddef>

namespace host::fs {

// Host file descriptors held for open file objects.
std::size_t OpenFileCount();

}  // namespace host::fs
