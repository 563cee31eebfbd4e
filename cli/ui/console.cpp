/*
 * Prefixes and flushes messages to err, and builds the process's one console on first use.
 */
#include "cli/ui/console.h"

#include <unistd.h>

#include <iostream>

namespace marovel::ui {

void Console::Note(const std::string& text) const
{
    err << "marovel: " << text << std::endl;
}

Console& ProcessConsole()
{
    static Console console{std::cout, std::cerr, isatty(STDERR_FILENO) == 1};
    return console;
}

}  // namespace marovel::ui
