// What CNG holds: live algorithm providers and live keys, so a test can see
// that every path closed what it opened.
#pragma once

#include <cstddef>

namespace host::cng {

// Providers opened and not yet closed.
std::size_t LiveProviderCount();
// Keys generated and not yet destroyed.
std::size_t LiveKeyCount();

}  // namespace host::cng
