#include "cli/app/command_suggestion.h"

#include <algorithm>

namespace marovel::app {
namespace {

// Edits between two words, a swap of two neighbouring letters counting as
// one ("moutn" is one from "mount"): the commonest slip of the fingers.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& candidate : candidates) {
        // A beginning wins at once, whatever its distance: "unm" gives "unmount". The empty word
        // is kept out because it begins every candidate.
        if (!word.empty() && candidate.rfind(word, 0) == 0) {
            return candidate;
        }
        size_t distance = EditDistance(word, candidate);
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // A third of the word may be wrong, and at least one letter.
    return !best.empty() && bestDistance <= std::max<size_t>(1, best.size() / 3) ? best : std::string();
}

CommandWords WordsOf(int argc, char** argv, const std::vector<std::string>& optionsWithValue)
{
    CommandWords result;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--") {
            for (++i; i < argc; ++i) {
                result.words.emplace_back(argv[i]);
            }
            break;
        }
        if (argument == "-h" || argument == "--help" || argument == "--version") {
            result.help = true;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            if (std::find(optionsWithValue.begin(), optionsWithValue.end(), argument) != optionsWithValue.end()) {
                // Skips the option's value as well.
                ++i;
            }
            continue;
        }
        result.words.push_back(argument);
    }
    return result;
}

}  // namespace marovel::app
