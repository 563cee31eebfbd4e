// The marovel command's exit codes, so scripts can tell a mistake in the
// command line from a refusal and from something going wrong.
#pragma once

#include <stdexcept>
#include <string>

namespace marovel::ui {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitInternal = 1,     // something failed that the user did not cause
    kExitUsage = 2,        // the command line is wrong
    kExitRefused = 3,      // the request was understood and refused (access, in use, wrong passphrase, ...)
    kExitUnreachable = 4,  // no daemon to talk to
    kExitBusy = 5,         // the disk is in use: someone holds it open (unmount)
};

// A command that cannot go on: what to tell the user and how to exit.
struct CommandFailure : std::runtime_error {
    CommandFailure(ExitCode exitCode, const std::string& message) : std::runtime_error(message), code(exitCode) {}
    ExitCode code;
};

[[noreturn]] inline void UsageError(const std::string& message)
{
    throw CommandFailure(kExitUsage, message);
}
[[noreturn]] inline void Refusal(const std::string& message)
{
    throw CommandFailure(kExitRefused, message);
}
[[noreturn]] inline void InternalFailure(const std::string& message)
{
    throw CommandFailure(kExitInternal, message);
}

}  // namespace marovel::ui
