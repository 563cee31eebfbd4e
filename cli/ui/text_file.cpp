/*
 * Copies the stream to its end without asking for a size; an empty file and an unopened one look
 * alike.
 */
#include "cli/ui/text_file.h"

#include <fstream>
#include <sstream>

namespace marovel::ui {

std::string TextOfFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace marovel::ui
