// The manual page and the bash completion as installed: the page renders
// without a groff warning and lists every option the command's own --help
// lists; the completion, driven through bash's `complete`, offers the
// options, the choices and the mounted disks of a running daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

// The page and the completion as `cmake --install` lays them out (their
// component alone), under a DESTDIR in `folder`.
struct Installed {
    std::string page;
    std::string completion;
};

Installed Install(const std::string& folder)
{
    CommandResult installed = RunProgram("/bin/sh",
                                         Invocation{{"-c",
                                                     "DESTDIR=" + folder +
                                                         "/root '" CMAKE_COMMAND "' --install '" MAROVEL_BUILD_DIR
                                                         "' --component reference --prefix /usr/local >/dev/null"},
                                                    "",
                                                    {},
                                                    {}},
                                         folder);
    EXPECT_EQ(0, installed.exitCode) << installed.Describe();
    return {folder + "/root/usr/local/share/man/man1/marovel.1",
            folder + "/root/usr/local/share/bash-completion/completions/marovel"};
}

CommandResult Shell(const std::string& script, const std::string& folder,
                    std::vector<std::pair<std::string, std::string>> environment = {})
{
    return RunProgram("/bin/bash", Invocation{{"-c", script}, "", {}, std::move(environment)}, folder);
}

// The option names `marovel WORDS --help` lists (CLI11's own account).
std::vector<std::string> HelpOptions(const std::vector<std::string>& words, const std::string& folder)
{
    std::vector<std::string> arguments = words;
    arguments.push_back("--help");
    CommandResult help = RunMarovel(Invocation{arguments, "", {}, {}}, folder);
    // CLI11's defaults never show raw (--no-fill{false}).
    EXPECT_EQ(std::string::npos, help.out.find("{false}")) << help.out;
    EXPECT_EQ(std::string::npos, help.out.find("{true}")) << help.out;
    std::vector<std::string> names;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        std::istringstream parts(first);
        for (std::string name; std::getline(parts, name, ',');) {
            if (name.rfind("-", 0) == 0 && name != "-h" && name != "--help") {
                names.push_back(name);
            }
        }
    }
    return names;
}

// The subcommands `marovel WORDS --help` lists.
std::vector<std::string> HelpSubcommands(const std::vector<std::string>& words, const std::string& folder)
{
    std::vector<std::string> arguments = words;
    arguments.push_back("--help");
    const std::string help = RunMarovel(Invocation{arguments, "", {}, {}}, folder).out;
    std::vector<std::string> names;
    const size_t list = help.find("\nSubcommands:\n");
    if (list == std::string::npos) {
        return names;
    }
    std::istringstream lines(help.substr(list + 14));
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        names.push_back(name);
    }
    return names;
}

// Whether `text` names `option` as a whole word (not --read inside --read-only).
bool Names(const std::string& text, const std::string& option)
{
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const char after = at + option.size() < text.size() ? text[at + option.size()] : ' ';
        if (!std::isalnum(static_cast<unsigned char>(after)) && after != '-') {
            return true;
        }
    }
    return false;
}

using ReferenceConcurrency = EndToEnd;

TEST_F(ReferenceConcurrency, TheInstalledPageRendersWithoutWarningsAndListsEveryOption)
{
    if (access("/usr/bin/man", X_OK) != 0) {
        GTEST_SKIP() << "man (man-db) is not installed";
    }
    Installed installed = Install(folder_);
    ASSERT_TRUE(std::filesystem::exists(installed.page));
    // groff's warnings, every kind of them, are faults of the page (man-db
    // drops the formatter's standard error unless told to keep it).
    CommandResult warnings = Shell("man --warnings=all -l '" + installed.page + "' 2>&1 >/dev/null", folder_,
                                   {{"MANWIDTH", "80"}, {"MAN_KEEP_STDERR", "1"}});
    EXPECT_EQ(0, warnings.exitCode) << warnings.Describe();
    EXPECT_EQ("", warnings.out);
    CommandResult text = Shell("man -l '" + installed.page + "' 2>/dev/null | col -b", folder_, {{"MANWIDTH", "200"}});
    ASSERT_EQ(0, text.exitCode) << text.Describe();
    // Each command's section ("   marovel mount") holds every option its
    // --help lists.
    // Every command --help lists, found the same way, down to the leaves.
    std::vector<std::vector<std::string>> commands;
    std::function<void(const std::vector<std::string>&)> collect = [&](const std::vector<std::string>& words) {
        const std::vector<std::string> subcommands = HelpSubcommands(words, folder_);
        if (subcommands.empty() && !words.empty()) {
            commands.push_back(words);
        }
        for (const std::string& subcommand : subcommands) {
            std::vector<std::string> longer = words;
            longer.push_back(subcommand);
            collect(longer);
        }
    };
    collect({});
    EXPECT_GE(commands.size(), 13u);
    for (const auto& words : commands) {
        std::string path;
        for (const std::string& word : words) {
            path += (path.empty() ? "" : " ") + word;
        }
        const size_t section = text.out.find("\n   marovel " + path + "\n");
        ASSERT_NE(std::string::npos, section) << "no section for marovel " << path << " in\n" << text.out;
        const size_t next = text.out.find("\n   marovel ", section + 1);
        const std::string body = text.out.substr(section, next - section);
        const std::vector<std::string> options = HelpOptions(words, folder_);
        for (const std::string& option : options) {
            EXPECT_TRUE(Names(body, option)) << option << " of marovel " << path << " in\n" << body;
        }
    }
    // Synopses keep their spaces; SEE ALSO names the NBD tools.
    EXPECT_NE(std::string::npos, text.out.find("[--name NAME] [--read-only]")) << text.out;
    for (const char* tool : {"nbdkit(1)", "nbdfuse(1)", "nbdinfo(1)", "nbdcopy(1)"}) {
        EXPECT_NE(std::string::npos, text.out.find(tool)) << tool;
    }
}

TEST_F(ReferenceConcurrency, CompletionOffersOptionsChoicesAndTheDaemonsMountedDisks)
{
    if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0) {
        GTEST_SKIP() << "bash-completion is not installed";
    }
    Installed installed = Install(folder_);
    ASSERT_EQ(0, Marovel({"image", "create", Path("a.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("b.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("a.img"), "--drive", "E"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("b.img"), "--volume", "--name", "data"}).exitCode);
    const std::string binaries = std::filesystem::path(MAROVEL_BINARY).parent_path().string();
    const std::string socket = daemon_->socket();
    // What the function `complete -p marovel` names offers for the words.
    auto offered = [&](const std::string& words) {
        CommandResult result =
            Shell("source /usr/share/bash-completion/bash_completion; source '" + installed.completion +
                      "'; function=$(complete -p marovel | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p');"
                      " COMP_WORDS=(marovel " +
                      words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"${COMP_WORDS[*]}\"; "
                      "COMP_POINT=${#COMP_LINE}; \"$function\" marovel \"${COMP_WORDS[COMP_CWORD]}\" "
                      "\"${COMP_WORDS[COMP_CWORD-1]}\"; echo -n \"${COMPREPLY[*]}\"",
                  folder_, {{"PATH", binaries + ":/usr/bin:/bin"}, {"MAROVEL_SOCKET", ""}});
        EXPECT_EQ("", result.err) << words;
        return result.out;
    };
    struct Case {
        std::string words;
        std::string offered;
    } cases[] = {
        // The mounted disks' targets, from the daemon named by --socket.
        {"--socket " + socket + " unmount ''", "E: MarovelDisk_data"},
        {"--socket " + socket + " status M", "MarovelDisk_data"},
        {"--socket " + socket + " read ''", "E: MarovelDisk_data"},
        {"--socket " + socket + " write --offset 4096 ''", "E: MarovelDisk_data"},
        {"--socket " + socket + " export ''", "E: MarovelDisk_data"},
        // No daemon answers: nothing, and no word of it.
        {"--socket " + Path("none.sock") + " unmount ''", ""},
        // Only the letters no disk has taken (E: has).
        {"--socket " + socket + " mount x.img --drive ''", "D F G H I J K L M N O P Q R S T U V W X Y Z"},
        // Options and commands from the definitions, choices from the checks.
        {"mount x.img --dr", "--drive"},
        {"image cr", "create"},
        {"daemon --cache ''", "none writeback"},
        {"mount x.img --cache ''", "none writeback"},
        {"export E: --tls", "--tls-certificates"},
        {"daemon --soc", "--socket"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.offered, offered(c.words)) << "marovel " << c.words;
    }
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

}  // namespace
}  // namespace marovel::test
