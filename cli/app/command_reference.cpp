#include "cli/app/command_reference.h"

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

namespace marovel::app {
namespace {

// A subcommand with the words that lead to it ("image create").
struct Command {
    std::string path;
    const CLI::App* app;
};

bool Shown(const CLI::App* app)
{
    return !app->get_group().empty();
}

void Collect(const CLI::App* parent, const std::string& prefix, std::vector<Command>* out)
{
    for (const CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
        if (!Shown(sub)) {
            continue;
        }
        const std::string path = prefix.empty() ? sub->get_name() : prefix + " " + sub->get_name();
        out->push_back({path, sub});
        Collect(sub, path, out);
    }
}

// The options a user may give, help and version aside (the page says those
// once for every command), and never the ones kept for tests.
std::vector<const CLI::Option*> Options(const CLI::App* app, bool positional)
{
    std::vector<const CLI::Option*> result;
    for (const CLI::Option* option : app->get_options()) {
        if (option->get_group().empty() || option->get_positional() != positional) {
            continue;
        }
        if (!positional && (option->get_lnames() == std::vector<std::string>{"help"} ||
                            option->get_lnames() == std::vector<std::string>{"version"})) {
            continue;
        }
        result.push_back(option);
    }
    return result;
}

bool TakesValue(const CLI::Option* option)
{
    return option->get_items_expected_max() > 0;
}

// "--drive", "-o,--output".
std::vector<std::string> Names(const CLI::Option* option)
{
    std::vector<std::string> names;
    for (const std::string& s : option->get_snames()) {
        names.push_back("-" + s);
    }
    for (const std::string& l : option->get_lnames()) {
        names.push_back("--" + l);
    }
    return names;
}

// The choices an option's check allows ("none writeback"), from CLI11's
// description of it ("TEXT:{none,writeback}"); empty when it has none.
std::vector<std::string> Choices(const CLI::Option* option)
{
    const std::string type = option->get_type_name();
    const size_t open = type.find(":{");
    std::vector<std::string> choices;
    if (open == std::string::npos || type.back() != '}') {
        return choices;
    }
    std::stringstream list(type.substr(open + 2, type.size() - open - 3));
    for (std::string choice; std::getline(list, choice, ',');) {
        choices.push_back(choice);
    }
    return choices;
}

std::string Upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return text;
}

// What the value is called in the synopsis: the choices, or the type.
std::string ValueName(const CLI::Option* option)
{
    std::vector<std::string> choices = Choices(option);
    if (!choices.empty()) {
        std::string joined;
        for (const std::string& choice : choices) {
            joined += (joined.empty() ? "" : "|") + choice;
        }
        return joined;
    }
    const std::string type = option->get_type_name();
    if (type == "INT" || type == "UINT" || type == "FLOAT") {
        return "N";
    }
    // A text is named by the option's last word: --key-file FILE, --size SIZE.
    const std::string name = option->get_lnames().empty() ? option->get_snames().front() : option->get_lnames().back();
    return Upper(name.substr(name.rfind('-') + 1));
}

// Text as roff reads it literally: backslashes and minus signs escaped, and
// no line that could be taken for a request.
std::string Roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '\n') {
            out += "\n.br\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A word of a macro's arguments: quoted, so spaces stay within it.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        out += c == '"' ? std::string("\\(dq") : std::string(1, c);
    }
    return out + "\"";
}

// One command's synopsis and option list, for its place in the page.
std::string ManCommand(const Command& command)
{
    std::ostringstream out;
    out << ".SS " << Quoted("marovel " + command.path) << "\n";
    out << ".SY " << Quoted("marovel " + Roff(command.path)) << "\n";
    for (const CLI::Option* option : Options(command.app, false)) {
        const std::string name = Roff(Names(option).back());
        const std::string value = TakesValue(option) ? Roff(ValueName(option)) : "";
        if (option->get_required()) {
            out << (value.empty() ? ".B " + name : ".BI " + name + " \" " + value + "\"") << "\n";
        } else {
            out << ".OP " << name << (value.empty() ? "" : " " + Quoted(value)) << "\n";
        }
    }
    for (const CLI::Option* option : Options(command.app, true)) {
        const std::string name = Upper(option->get_name(true));
        out << (option->get_required() ? ".I " + name : ".RI [ " + name + " ]") << "\n";
    }
    out << ".YS\n.PP\n";
    std::string description = command.app->get_description();
    if (!description.empty()) {
        description[0] = Upper(description.substr(0, 1))[0];
    }
    out << Roff(description) << ".\n";
    std::vector<const CLI::Option*> options = Options(command.app, false);
    if (!options.empty()) {
        out << ".RS\n";
        for (const CLI::Option* option : options) {
            std::string names;
            for (const std::string& n : Names(option)) {
                names += (names.empty() ? "" : ", ") + std::string("\\fB") + Roff(n) + "\\fR";
            }
            out << ".TP\n" << names << (TakesValue(option) ? " \\fI" + Roff(ValueName(option)) + "\\fR" : "") << "\n";
            out << Roff(option->get_description()) << "\n";
        }
        out << ".RE\n";
    }
    out << ".PP\n";
    return out.str();
}

// bash: `case "$1" in PATH) echo WORDS ;; esac` for each command.
std::string BashTable(const std::string& function, const std::vector<Command>& commands,
                      const std::function<std::string(const Command&)>& words)
{
    std::ostringstream out;
    out << function << "()\n{\n    case $1 in\n";
    for (const Command& command : commands) {
        const std::string list = words(command);
        if (!list.empty()) {
            out << "    " << Quoted(command.path) << ") echo " << Quoted(list) << " ;;\n";
        }
    }
    out << "    esac\n}\n";
    return out.str();
}

std::string Joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

std::string BashTables(const CLI::App& app, const std::vector<Command>& all)
{
    std::vector<Command> commands = {{"", &app}};
    commands.insert(commands.end(), all.begin(), all.end());
    std::ostringstream out;
    out << "# The command's words, options and their values, made by the build from\n"
           "# the command's own definitions (marovel --generate-reference bash).\n";
    out << BashTable("_marovel_subcommands", commands, [](const Command& command) {
        std::vector<std::string> names;
        for (const CLI::App* sub : command.app->get_subcommands([](const CLI::App*) { return true; })) {
            if (Shown(sub)) {
                names.push_back(sub->get_name());
            }
        }
        return Joined(names);
    });
    out << BashTable("_marovel_options", commands, [](const Command& command) {
        std::vector<std::string> names;
        for (const CLI::Option* option : Options(command.app, false)) {
            for (const std::string& name : Names(option)) {
                names.push_back(name);
            }
        }
        return Joined(names);
    });
    out << BashTable("_marovel_value_options", commands, [](const Command& command) {
        std::vector<std::string> names;
        for (const CLI::Option* option : Options(command.app, false)) {
            if (TakesValue(option)) {
                for (const std::string& name : Names(option)) {
                    names.push_back(name);
                }
            }
        }
        return Joined(names);
    });
    out << BashTable("_marovel_positionals", commands, [](const Command& command) {
        std::vector<std::string> names;
        for (const CLI::Option* option : Options(command.app, true)) {
            names.push_back(option->get_name(true));
        }
        return Joined(names);
    });
    // The choices of options that have a fixed set, by "PATH OPTION".
    out << "_marovel_choices()\n{\n    case $1 in\n";
    for (const Command& command : commands) {
        for (const CLI::Option* option : Options(command.app, false)) {
            std::vector<std::string> choices = Choices(option);
            if (!choices.empty()) {
                for (const std::string& name : Names(option)) {
                    out << "    " << Quoted(command.path + " " + name) << ") echo " << Quoted(Joined(choices))
                        << " ;;\n";
                }
            }
        }
    }
    out << "    esac\n}\n";
    return out.str();
}

int Fail(const std::string& text)
{
    std::cerr << "marovel --generate-reference: " << text << "\n";
    return 2;
}

}  // namespace

std::optional<int> GenerateReference(const CLI::App& app, int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) != "--generate-reference") {
        return std::nullopt;
    }
    if (argc != 4 || (std::string(argv[2]) != "man" && std::string(argv[2]) != "bash")) {
        return Fail("usage: marovel --generate-reference man|bash TEMPLATE");
    }
    const bool man = std::string(argv[2]) == "man";
    std::ifstream in(argv[3]);
    if (!in) {
        return Fail(std::string("cannot read ") + argv[3]);
    }
    std::vector<Command> commands;
    Collect(&app, "", &commands);
    // Each command's reference goes where the template marks it
    // (.\" @command PATH@), with the template's prose about it after. A
    // command the template does not mark (a new one) goes just before the
    // next marked command that follows it in the command's own order, or at
    // @commands@ when none does.
    const std::string commandMarker = ".\\\" @command ";
    std::vector<std::string> lines;
    std::map<std::string, bool> placed;
    for (std::string line; std::getline(in, line);) {
        if (man && line.rfind(commandMarker, 0) == 0 && line.back() == '@') {
            placed[line.substr(commandMarker.size(), line.size() - commandMarker.size() - 1)] = true;
        }
        lines.push_back(line);
    }
    size_t next = 0;  // the first command in order not yet written
    // Writes the unmarked commands from `next` up to (not including) `end`.
    auto unmarked = [&](size_t end, std::ostringstream& out) {
        for (; next < end; ++next) {
            const Command& command = commands[next];
            // A group of commands ("image") is described by its members.
            if (!placed[command.path] && command.app->get_subcommands([](const CLI::App*) { return true; }).empty()) {
                out << ManCommand(command);
            }
        }
    };
    std::ostringstream out;
    bool restPlaced = false;
    for (const std::string& line : lines) {
        if (man && line.rfind(commandMarker, 0) == 0 && line.back() == '@') {
            const std::string path = line.substr(commandMarker.size(), line.size() - commandMarker.size() - 1);
            auto found = std::find_if(commands.begin(), commands.end(),
                                      [&](const Command& command) { return command.path == path; });
            if (found == commands.end()) {
                return Fail(std::string(argv[3]) + " describes '" + path + "', which is no marovel command");
            }
            const auto index = static_cast<size_t>(found - commands.begin());
            unmarked(std::max(next, index), out);
            out << ManCommand(*found);
            next = std::max(next, index + 1);
        } else if (man && line == ".\\\" @commands@") {
            restPlaced = true;
            unmarked(commands.size(), out);
        } else if (!man && line == "# @tables@") {
            out << BashTables(app, commands);
        } else {
            out << line << "\n";
        }
    }
    if (man && !restPlaced) {
        return Fail(std::string(argv[3]) + " has no @commands@ marker");
    }
    const std::string text = out.str();
    std::cout << text;
    return 0;
}

}  // namespace marovel::app
