#include "cli/open/disk_owner.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "cli/open/disk_file.h"
#include "cli/open/open_state.h"

namespace marovel::open {
namespace {

std::vector<std::string> ArgumentsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) {
        arguments.push_back(argument);
    }
    return arguments;
}

// The options of open (and the global --socket) that take a value, so the
// positionals (image, folder) can be told from them.
const std::set<std::string> kValued = {"--socket",   "--drive",         "--partition",
                                       "--mkfs",     "--passphrase-fd", "--passphrase-file",
                                       "--key-file", "--slot",          "--unix",
                                       "--port",     "--bind",          "--tls-certificates"};

}  // namespace

std::optional<DiskOwner> OwnerFromArguments(pid_t pid, const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        return std::nullopt;
    }
    const std::string& program = arguments[0];
    const std::string base = program.substr(program.find_last_of('/') + 1);
    if (base != "marovel") {
        return std::nullopt;
    }
    std::vector<std::string> positionals;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (kValued.count(word) != 0) {
            ++i;
        } else if (word.rfind("-", 0) != 0) {
            positionals.push_back(word);
        }
    }
    if (positionals.empty() || (positionals[0] != "open" && positionals[0] != "export")) {
        return std::nullopt;
    }
    DiskOwner owner;
    owner.pid = pid;
    owner.kind = positionals[0];
    for (const std::string& argument : arguments) {
        owner.commandLine += (owner.commandLine.empty() ? "" : " ") + argument;
    }
    if (owner.kind == "open" && positionals.size() >= 3) {
        owner.folder = positionals[2];
    }
    return owner;
}

pid_t ParentOf(pid_t pid)
{
    // The parent is field 4, the one after the state.
    const std::vector<std::string> fields = StatFieldsOf(pid);
    return fields.size() >= 2 ? static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10)) : 0;
}

std::optional<DiskOwner> DiskOwnerOf(pid_t holder)
{
    std::vector<std::string> own = ArgumentsOf(holder);
    if (!own.empty() && own[0].substr(own[0].find_last_of('/') + 1) == "marovel") {
        // An open disk's file server is a child of its supervisor, forked
        // without exec, so it has the supervisor's command line: the
        // supervisor is the owner, the one to ask to close.
        std::ifstream name("/proc/" + std::to_string(holder) + "/comm");
        std::string command;
        std::getline(name, command);
        if (command == kDiskFileServerName) {
            const pid_t parent = ParentOf(holder);
            std::optional<DiskOwner> owner = parent > 1 ? OwnerFromArguments(parent, ArgumentsOf(parent))
                                                        : std::nullopt;
            if (owner && owner->kind == "open") {
                return owner;
            }
        }
        // A marovel command holds the disk itself (read, write, ...): it is
        // its own owner, or none.
        return OwnerFromArguments(holder, own);
    }
    const pid_t parent = ParentOf(holder);
    return parent > 1 ? OwnerFromArguments(parent, ArgumentsOf(parent)) : std::nullopt;
}

}  // namespace marovel::open
