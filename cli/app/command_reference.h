// The reference the build makes from the command's own definitions: the
// manual page's synopses and option lists, and the tables bash completion
// reads, so that neither can drift from what the command accepts.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace marovel::app {

// `marovel --generate-reference man|bash TEMPLATE` (a build step, hidden from
// --help): prints TEMPLATE with its markers replaced and returns 0, or names
// the fault on stderr and returns 2. Nothing when the command line is any
// other.
std::optional<int> GenerateReference(const CLI::App& app, int argc, char** argv);

}  // namespace marovel::app
