// Naming a mistyped subcommand, and the nearest one the user may have meant.
#pragma once

#include <string>
#include <vector>

namespace marovel::app {

// The candidate nearest to `word` by edit distance, when it is close enough
// to be a likely typo (or `word` begins it); empty otherwise.
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

// The words of a command line that are neither options nor their values,
// in order, given the options that take a value (`--socket`).
struct CommandWords {
    std::vector<std::string> words;
    bool help = false;  // -h, --help or --version seen
};
CommandWords WordsOf(int argc, char** argv, const std::vector<std::string>& optionsWithValue);

}  // namespace marovel::app
