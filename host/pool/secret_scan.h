// The freed-memory secret scan: a test mode in which every block of memory
// the platform takes back from the driver (pool blocks, the I/O manager's
// system buffers, the framework's contexts) is searched, as it is released,
// for byte patterns a test registered (a key, an IV seed, a plaintext
// marker). A match stops the host, naming the block; so a driver that frees
// a secret without wiping it fails the test that let it. Off unless a test
// arms it: then one relaxed atomic load per release.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::pool {

// TRUE while a test has the scan armed.
bool SecretScanArmed();

// Bug-checks (DRIVER_VERIFIER_DETECTED_VIOLATION) when [p, p + length)
// holds a registered secret. `block` says what is being released, e.g.
// "pool block with tag 'FILE' (0x454C4946)". Does nothing while disarmed.
void ScanReleased(const void* p, std::size_t length, std::string_view block);

}  // namespace host::pool
