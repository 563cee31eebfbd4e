// What a machine left behind once it is gone: pool by tag, CNG objects,
// host files, framework objects, system handles and captured client tokens. Every fixture that
// starts a host asks this at teardown, and the daemon asks it as it exits,
// so an unwinding path that forgets something fails where it runs.
#pragma once

#include <string>

namespace host::system {

// One line per kind of thing still held, naming counts (and tags for the
// pool); empty when everything is back to zero. Meaningful once the machine
// has been destroyed and no client process object is left.
std::string DescribeLeftovers();

}  // namespace host::system
