// The marovel command's grammar and its dispatch to the subcommands.
#pragma once

namespace marovel::app {

// Parses the command line, runs the subcommand and returns the exit code
// (ui::ExitCode). Every failure is reported on stderr.
int RunCommandLine(int argc, char** argv);

}  // namespace marovel::app
