#include "cli/open/mount_table.h"

#include <fstream>
#include <sstream>

namespace marovel::open {

std::string UnescapeMountPath(const std::string& field)
{
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            text.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// Lines are "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE
// SUPEROPTIONS"; the last mount on a folder is the one seen there.
std::string MountedTypeAt(const std::string& folder)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string type;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, at;
        if (!(fields >> id >> parent >> numbers >> root >> at) || UnescapeMountPath(at) != folder) {
            continue;
        }
        for (std::string field; fields >> field;) {
            if (field == "-") {
                fields >> type;
                break;
            }
        }
    }
    return type;
}

}  // namespace marovel::open
