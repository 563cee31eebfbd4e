/*
 * Separates the words of a raw command line from its options, and finds the known word nearest to
 * a mistyped one. The functions share no state. A caller takes a word from WordsOf and gives it to
 * NearestWord, which ranks the candidates by EditDistance.
 */
#include "cli/app/command_suggestion.h"

#include <algorithm>

namespace marovel::app {
namespace {

size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // One row of the table is overwritten in place, so `diagonal` keeps the upper-left value
        // that would be lost. "lst" to "list" gives 1.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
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
