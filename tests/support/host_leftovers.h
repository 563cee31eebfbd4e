// Teardown check for every fixture that starts a host.
#pragma once

namespace host::test {

// Fails the current test, naming each kind, when the machine left anything
// allocated, open or alive. Call once the machine and its clients are gone.
void ExpectNothingLeftByTheHost();

}  // namespace host::test
