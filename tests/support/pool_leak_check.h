// Pool leak checks for test teardown: every tag still holding memory is named
// with its count and bytes.
#pragma once

#include <map>
#include <string>

#include "host/test_control.h"

namespace host::test {

// Fails the current test when any pool memory is outstanding.
void ExpectNoPoolOutstanding();

// Fails the current test when any tag holds more than it did in `before`
// (a snapshot of host::pool::Outstanding() taken at set-up).
void ExpectPoolOutstandingUnchanged(const std::map<std::string, host::pool::TagUsage>& before);

}  // namespace host::test
