// Failures reported in the platform's terms and in plain words: the status
// by name and value, what it means here, and what to do about it.
#pragma once

#include <string>

#include "cli/ui/exit_codes.h"
#include "nt_base.h"

namespace marovel::ui {

struct StatusAdvice {
    const char* meaning;  // "the name is already taken"
    const char* remedy;   // what the user can do; may be empty
    ExitCode exitCode;    // kExitRefused or kExitInternal
};

StatusAdvice AdviceFor(NTSTATUS status);

// Three lines: "cannot mount disk.img on E:", then
// "  STATUS_OBJECT_NAME_COLLISION (0xC0000035): the name is already taken.",
// then the remedy. `remedy` replaces the general one when the caller knows
// better.
std::string DescribeFailure(const std::string& action, NTSTATUS status, const std::string& remedy = "");

// Throws the CommandFailure for a failed platform call.
[[noreturn]] void FailWith(const std::string& action, NTSTATUS status, const std::string& remedy = "");

}  // namespace marovel::ui
