// The key census: a test mode that counts the places an image key passes
// through on its way to the driver's key object. While a test has it armed
// with a key (host/test_control.h), it notes
//   - every buffer that still holds the key when a secure-wipe routine of
//     user mode zeroes it (the routine calls NoteSecureWipe first), and
//   - every place in this process's memory that holds the key at the moment
//     a key object is made from it (the CNG calls NoteKeyObjectMade): the
//     driver's and the I/O manager's copies are wiped by the driver's own
//     routine, which the census does not see, but they are all alive then.
// A place seen both ways is counted once. Nothing is counted by call site:
// whatever copy a change adds is found where it lives or where it is wiped.
// Off unless a test arms it; then one relaxed atomic load per call.
#pragma once

#include <cstddef>

namespace host::pool {

// TRUE while a test has the census armed.
bool KeyCensusArmed();

// Called by a secure-wipe routine just before it zeroes [p, p + length).
void NoteSecureWipe(const void* p, std::size_t length);

// Called as a key object is made in [keyObject, keyObject + length), before
// anything is written there (that memory is the key's destination, not a copy).
void NoteKeyObjectMade(const void* keyObject, std::size_t length);

}  // namespace host::pool
