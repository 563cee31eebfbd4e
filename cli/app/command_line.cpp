// The command line, with CLI11. Every subcommand has --help; sizes take
// suffixes (64M, 1G); failures exit with the codes in ui/exit_codes.h.
#include "cli/app/command_line.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>
#include <memory>

#include "cli/app/command_reference.h"
#include "cli/app/command_suggestion.h"
#include "cli/backend/in_process_host.h"
#include "cli/backend/daemon_backend.h"
#include "cli/backend/daemon_trust.h"
#include "cli/commands/commands.h"
#include "cli/daemon/daemon_server.h"
#include "cli/naming/user_accounts.h"
#include "cli/ui/encryption_summary.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/size_text.h"

namespace marovel::app {
namespace {

using ui::Console;

// Turns the text of a size option into bytes, or ends the command with a message that names the
// option. By the size rules in the message below, 64K gives 65536 and 64KB gives 64000. Call it
// only for options that must have a value; OptionalSize handles the ones that may be absent.
uint64_t SizeArgument(const std::string& option, const std::string& text)
{
    ui::ParsedSize size = ui::ParseSize(text);
    // Only Ok returns a value. The NotWholeBytes and TooLarge cases have no break, and the
    // function has no return at its end, so both rely on ui::UsageError and ui::Refusal throwing
    // instead of returning.
    switch (size.result) {
    case ui::ParsedSize::Ok: return size.bytes;
    case ui::ParsedSize::NotWholeBytes: ui::UsageError(option + " " + text + " is not a whole number of bytes");
    case ui::ParsedSize::TooLarge:
        // Understood, and more than any file or disk can be.
        ui::Refusal(option + " " + text + " is larger than any disk can be (at most 16 EiB less one byte)");
    // Text that is no size at all leaves the switch for the general message below, which teaches
    // the accepted forms.
    case ui::ParsedSize::NotASize: break;
    }
    ui::UsageError(option + " takes a size such as 4096, 64K (64 KiB), 64KB (64 000 bytes), 1.5G or 1T, not '" + text +
                   "'");
}

// Keeps "not given" apart from zero: empty text gives nullopt, while "0" is parsed and gives 0.
// Callers that need a plain number add value_or(0); the others pass the optional on, so that the
// command can choose its own default.
std::optional<uint64_t> OptionalSize(const std::string& option, const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    return SizeArgument(option, text);
}

// Builds the scrypt cost from the exponent the user typed. Only n is set here; the other
// parameters keep the defaults of image::ScryptParameters. The default exponent 17 gives n =
// 131072, the lowest, 10, gives 1024, and the highest, 24, gives 16777216.
image::ScryptParameters ScryptFromLog2(int log2n)
{
    // The range must be checked before the shift below: shifting a 64-bit value by a negative
    // count, or by 64 or more, is undefined behaviour in C++.
    if (log2n < 10 || log2n > 24) {
        ui::UsageError("--kdf-log2n takes 10 to 24 (scrypt N = 2^value)");
    }
    image::ScryptParameters parameters;
    parameters.n = uint64_t{1} << log2n;
    return parameters;
}

// Adds one family of passphrase options to a command. An empty prefix makes --passphrase-fd and
// --passphrase-file, and "new-" makes --new-passphrase-fd and --new-passphrase-file, so a command
// can take a current and a new passphrase side by side. CLI11 keeps references to the fields of
// source and writes them during parsing, so source must outlive the parse.
void AddPassphraseOptions(CLI::App* command, ui::PassphraseSource* source, const std::string& prefix,
                          const std::string& what)
{
    command->add_option("--" + prefix + "passphrase-fd", source->fd,
                        "read the " + what + " from this file descriptor (up to a newline)");
    command->add_option("--" + prefix + "passphrase-file", source->file,
                        "read the " + what + " from this file (up to a newline)");
    // One flag covers all the secrets of a command, so only the family without a prefix adds it.
    // The "new-" source never gets it from the parser: RunCommandLine copies it over before
    // running the command. For the same reason a command may call this only once with an empty
    // prefix, as CLI11 throws when an option is added twice.
    if (prefix.empty()) {
        command->add_flag("--refuse-readable-secrets", source->refuseReadable,
                          "refuse a passphrase file or key file that other users can read or replace (default: warn)");
    }
}

// Holds what the parser writes for all subcommands. Exactly one command runs per process, so
// commands share fields such as size, offset, length, imagePath, json and kdfLog2n. Sizes, drive
// letters and cache modes stay as text here and are converted after parsing, when a mistake can be
// reported with the program's own message.
struct Arguments {
    // Written by the global --socket and by the daemon command's own --socket. Empty means not
    // given; the default then depends on the side: DefaultClientSocket for clients,
    // DefaultDaemonSocket for the daemon.
    std::string socket;
    bool json = false;

    commands::MountOptions mount;
    std::string drive;
    std::string offset;
    std::string length;
    std::string name;
    commands::UnmountOptions unmount;
    std::string statusTarget;

    commands::ImageCreateOptions create;
    std::string size;
    bool noFill = false;
    // Shared by all the commands with --kdf-log2n, so 17 is the default for each of them. A
    // command that must know whether the user gave the option has to ask the option's count, as
    // the passphrase command does.
    int kdfLog2n = 17;
    std::string imagePath;
    commands::ImagePassphraseOptions passphrase;
    commands::ImageKeyAddOptions keyAdd;
    commands::ImageKeyRemoveOptions keyRemove;
    commands::ImageHeaderRestoreOptions restore;
    commands::ImageResizeOptions resize;
    // Shared by reencrypt, encrypt and decrypt. Each of them registers only the options it
    // supports, and the fields without an option keep their defaults.
    commands::ImageConversionOptions conversion;
    commands::ImageConvertOptions convert;
    std::string chunkSize;
    ui::PassphraseSource upgradePassphrase;
    std::string backupOut;
    // Zero is a real slot number, so the value alone cannot tell whether --slot was given.
    // RunCommandLine checks the option's count before it copies this into the mount options.
    size_t slot = 0;

    commands::TransferOptions transfer;
    commands::DemoOptions demo;
    commands::ExportOptions exporting;
    commands::OpenOptions opening;
    std::string openDrive;
    commands::CloseOptions closing;

    std::string adminGroup;
    // In seconds, fractions allowed; RunDaemonCommand checks the range and converts it to whole
    // milliseconds.
    double idleTimeout = 60;
    size_t perUser = 16;
    size_t adminConnections = 8;
    // Starts as a copy of the daemon's standard limits, so a --max option replaces its own field
    // and leaves the others at their standard values.
    serving::ServingLimits limits = serving::kDaemonLimits;
    std::string cache = "writeback";
    std::string mountCache;  // mount's and open's --cache; empty: the daemon's
    double clockSpeedup = 1.0;
    int readyFd = -1;
};

// The words every --cache takes (the daemon's, mount's and open's).
CLI::Validator CacheModeWords()
{
    // A word outside this set is a CLI11 parse error, so the code after parsing meets only these
    // words or an option's default. A new mode has to be added here and in CacheModeNamed, which
    // maps a word it does not know to Default, and in the comparison RunDaemonCommand makes for
    // the daemon's own --cache.
    return CLI::IsMember({"none", "writeback"});
}

// A mount's --cache, which CLI11 has held to CacheModeWords; nothing given
// is the daemon's default.
protocol::CacheMode CacheModeNamed(const std::string& name)
{
    return name == "none"        ? protocol::CacheMode::None
           : name == "writeback" ? protocol::CacheMode::Writeback
                                 : protocol::CacheMode::Default;
}

// Opens a new connection at each call and hands it to the caller, who closes it by dropping the
// pointer. The default path is looked up only when --socket was not given. Failures arrive as
// exceptions, which RunCommandLine turns into exit codes and advice.
std::unique_ptr<backend::Backend> ConnectToDaemon(const Arguments& arguments)
{
    return std::make_unique<backend::DaemonBackend>(arguments.socket.empty() ? backend::DefaultClientSocket()
                                                                             : arguments.socket);
}

// Checks the daemon's options one by one, copies them into DaemonOptions and then runs the daemon
// until it ends. Nothing is started before all checks have passed, so a usage error leaves nothing
// to undo. The result is the process's exit status.
int RunDaemonCommand(const Arguments& arguments)
{
    daemon::DaemonOptions options;
    // Finding the default socket path can fail with a TransportError. It is turned into a usage
    // error here because the outer handler for that exception advises starting the daemon, which
    // makes no sense for the command that is the daemon.
    try {
        options.socketPath = arguments.socket.empty() ? backend::DefaultDaemonSocket() : arguments.socket;
    } catch (const backend::TransportError& error) {
        ui::UsageError(error.what());
    }
    if (!arguments.adminGroup.empty()) {
        // The name is resolved before the daemon starts, so a misspelt group stops the start
        // instead of giving a daemon without the administrators the user asked for.
        options.adminGroup = naming::GroupNamed(arguments.adminGroup);
        if (!options.adminGroup) {
            ui::UsageError("--admin-group: there is no group called '" + arguments.adminGroup + "'");
        }
    }
    // Written as a negated comparison so that NaN is refused too: every ordered comparison with
    // NaN is false, so a plain "less than 1" test would let it through. Infinity passes the first
    // test and is caught by isfinite.
    if (!(arguments.clockSpeedup >= 1.0) || !std::isfinite(arguments.clockSpeedup)) {
        ui::UsageError("--clock-speedup takes a number of at least 1");
    }
    options.clockSpeedup = arguments.clockSpeedup;
    // The negated test refuses NaN along with zero and negative numbers, and the upper bound
    // refuses infinity. The bound of 86400 seconds also keeps the conversion below small: at most
    // 86400000 milliseconds.
    if (!(arguments.idleTimeout > 0) || arguments.idleTimeout > 86400) {
        ui::UsageError("--idle-timeout takes a number of seconds, more than 0 and at most 86400");
    }
    // Rounds up so that a small positive value never becomes a timeout of zero: 0.0004 seconds is
    // 0.4 ms and gives 1 ms. Whole values are unchanged: 60 gives 60000 ms.
    options.idleTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(arguments.idleTimeout * 1000)));
    if (arguments.perUser == 0) {
        ui::UsageError("--max-connections-per-user takes at least 1");
    }
    options.maxConnectionsPerUser = arguments.perUser;
    // The reserve must be smaller than the total, so that at least one connection is left for
    // ordinary users. With a total of 128, 127 is accepted and 128 is refused; 0 is allowed and
    // reserves nothing.
    if (arguments.adminConnections >= options.maxConnections) {
        ui::UsageError("--admin-connections takes fewer than " + std::to_string(options.maxConnections));
    }
    options.connectionsForAdministrators = arguments.adminConnections;
    // The four limits share one check and one message, so the message names the options together
    // instead of the one at fault. A further limit with an option needs its field in this list.
    for (size_t limit : {arguments.limits.mountsPerUser, arguments.limits.lettersPerUser,
                         arguments.limits.handlesPerConnection, arguments.limits.handlesPerUser}) {
        if (limit == 0) {
            ui::UsageError(
                "--max-mounts-per-user, --max-letters-per-user and the --max-handles options take "
                "at least 1");
        }
    }
    options.limits = arguments.limits;
    // The daemon's --cache defaults to "writeback" and is held to CacheModeWords, so false here
    // means that "none" was given.
    options.writebackCache = arguments.cache == "writeback";
    options.readyFd = arguments.readyFd;
    // Returns when the daemon has ended. The check for leftovers must come after it: earlier,
    // objects still in use would be reported as left behind.
    int status = daemon::RunDaemon(options, std::cerr);
    // The host is gone by now: whatever it still holds, some unwinding path
    // forgot. Say so and fail, so the tests that stop a daemon catch it.
    const std::string left = backend::HostLeftovers();
    if (!left.empty()) {
        std::cerr << "marovel daemon: the host left behind at exit:\n" << left;
        status = 1;
    }
    return status;
}

// CLI11 says only "a subcommand is required" for a word it does not know;
// name the word and the command that was probably meant.
void CheckCommandWords(CLI::App& app, int argc, char** argv)
{
    // Looks at the raw arguments, because it runs before CLI11 has parsed anything. The words are
    // used by depth: the first is the command, the second is what follows "image".
    CommandWords words = WordsOf(argc, argv, {"--socket"});
    // A call for help without any command word is left to CLI11, which prints the general help.
    // Without this return, the check below would be asked about a command that is not there.
    if (words.help && words.words.empty()) {
        return;
    }
    // The filter that accepts everything is needed: without one, CLI11 returns only the
    // subcommands already parsed, and there are none at this point.
    auto namesOf = [](CLI::App* parent) {
        std::vector<std::string> names;
        for (CLI::App* sub : parent->get_subcommands([](CLI::App*) { return true; })) {
            names.push_back(sub->get_name());
        }
        return names;
    };
    // Checks one level of the command tree and returns the subcommand found there. It returns null
    // when the word is missing but help was asked for, and raises a usage error otherwise. The
    // prefix is the path so far with a trailing space, such as "image ", so that it can be put
    // straight in front of a word in the messages.
    auto check = [&](CLI::App* parent, const std::string& prefix, size_t index) -> CLI::App* {
        std::vector<std::string> names = namesOf(parent);
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            // Joins the names as a sentence would: a, b and c become "a, b or c". The first-name
            // test comes first, so a single name gets no separator.
            list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        }
        // No word at this level. With --help, as in "marovel image --help", null lets CLI11 print
        // that command's help; otherwise the message lists the choices.
        if (index >= words.words.size()) {
            if (words.help) {
                return nullptr;
            }
            ui::UsageError("say what to do: 'marovel " + prefix + "COMMAND', where COMMAND is " + list +
                           " (see 'marovel " + prefix + "--help')");
        }
        const std::string& word = words.words[index];
        for (CLI::App* sub : parent->get_subcommands([](CLI::App*) { return true; })) {
            if (sub->get_name() == word) {
                return sub;
            }
        }
        // An empty result means that no name is close enough to suggest, and the message then
        // gives only the list of commands.
        std::string nearest = NearestWord(word, names);
        ui::UsageError("'" + word + "' is not a marovel " + (prefix.empty() ? "command" : prefix + "command") +
                       (nearest.empty() ? "" : "; did you mean '" + prefix + nearest + "'?") + " (the commands are " +
                       list + ")");
    };
    CLI::App* first = check(&app, "", 0);
    // Only the level below "image" is checked further. Commands nested deeper, under "image key"
    // and "image header", are left to CLI11's own requirement of a subcommand. The result of the
    // second check is not needed; it is called for the error it may raise.
    if (first != nullptr && first->get_name() == "image") {
        check(first, "image ", 1);
    }
}

// CLI11 says only "The following argument was not expected: --drve": name
// the option of that command that was probably meant. Nothing when every
// option given is one the command has.
std::optional<std::string> UnexpectedOption(CLI::App& app, int argc, char** argv)
{
    // Follows the arguments as the parser would, moving command down the tree at each subcommand
    // word, while where collects the path for the message and names collects every option known so
    // far. Values are not told apart from words here, so the result is meant for explaining a
    // parse that has already failed.
    CLI::App* command = &app;
    std::string where = "marovel";
    std::vector<std::string> names;
    // CLI11 returns long names without their dashes; they are put back so that names can be
    // compared with the arguments as typed. Short names such as -o are not collected.
    auto add = [&](CLI::App* from) {
        for (const CLI::Option* option : from->get_options()) {
            for (const std::string& name : option->get_lnames()) {
                names.push_back("--" + name);
            }
        }
    };
    add(&app);
    std::string unknown;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // By convention a bare "--" ends the options, so whatever follows is an operand even if it
        // begins with dashes.
        if (word == "--") {
            break;
        }
        // Anything without two leading dashes is a subcommand, an operand, an option's value or a
        // short option. Only a subcommand of the current command changes the state; the rest is
        // passed over.
        if (word.rfind("--", 0) != 0) {
            for (CLI::App* sub : command->get_subcommands([](CLI::App*) { return true; })) {
                if (sub->get_name() == word) {
                    command = sub;
                    where += " " + word;
                    // Adds to the known names without dropping the parents' ones, because the
                    // parents' options, such as --socket, may also be given after the subcommand.
                    add(sub);
                    break;
                }
            }
            continue;
        }
        // Cuts off a value joined with an equals sign: "--drive=E" gives "--drive". Without one,
        // find returns npos and substr keeps the whole word.
        const std::string name = word.substr(0, word.find('='));
        // An option is judged against the commands named before it, so "marovel --json list"
        // reports --json, which belongs to list. Only the first unknown option is kept, but the
        // loop runs on, so that where and names cover the whole command by the time the message
        // and its suggestion are made.
        if (unknown.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            unknown = name;
        }
    }
    if (unknown.empty()) {
        return std::nullopt;
    }
    const std::string nearest = NearestWord(unknown, names);
    return "'" + where + "' has no option " + unknown + (nearest.empty() ? "" : "; did you mean " + nearest + "?") +
           " (see '" + where + " --help')";
}

}  // namespace

// Defines the commands, parses the arguments, runs the one command that was given and returns the
// process's exit code. The order matters: all definitions first, then the reference generator,
// which reads them, then the check of the command words, then CLI11's parse, and only then the
// conversion of text fields and the command itself.
int RunCommandLine(int argc, char** argv)
{
    // Declared before app and kept until the end, because the options hold references to its
    // fields. Those references are also why it must not be replaced by another object between the
    // definitions and the parse.
    Arguments a;
    CLI::App app{
        "marovel: encrypted virtual disks from image files.\n"
        "Disks stay mounted in the daemon ('marovel daemon') between commands."};
    app.name("marovel");
    app.set_version_flag("--version", std::string("marovel ") + commands::kCliVersion,
                         "show this command's own version (no daemon needed)");
    // Exactly one command must be given. The sharing of fields in Arguments and the chain of
    // parsed() tests below both depend on it.
    app.require_subcommand(1);
    // Lets a subcommand hand an option it does not know to its parent, so "marovel list --socket
    // PATH" works like "marovel --socket PATH list". Subcommands take this setting over when they
    // are created, so the call has to stay ahead of the add_subcommand calls.
    app.fallthrough();
    app.add_option("--socket", a.socket,
                   "the daemon's socket (default: $MAROVEL_SOCKET, marovel.sock in the user's runtime "
                   "folder if there, else /run/marovel/marovel.sock; only a daemon run by root or by "
                   "you is talked to)");

    CLI::App* version = app.add_subcommand("version", "show the driver's interface version (through the daemon)");
    version->add_flag("--json", a.json, "print JSON");

    CLI::App* mount = app.add_subcommand("mount", "mount an image on a drive letter or as a volume");
    mount->add_option("image", a.mount.image, "the image file")->required();
    mount->add_option("--drive", a.drive, "mount on this drive letter (E or E:)");
    mount->add_flag("--volume", a.mount.volume, "mount as a volume (read-only); prints its mount point name");
    mount->add_option("--name", a.name, "name the disk (\\Device\\MarovelDisk_NAME); up to 31 characters");
    mount->add_flag("--read-only", a.mount.readOnly, "mount read-only");
    mount->add_option("--offset", a.offset, "byte offset of the disk in the image (a multiple of 4096)");
    mount->add_option("--length", a.length, "size of the disk (default: to the end of the image)");
    AddPassphraseOptions(mount, &a.mount.passphrase, "", "passphrase");
    mount->add_option("--key-file", a.mount.keyFile,
                      "raw key file of a headerless encrypted image, or of a key slot (a recovery key)");
    // The option itself is kept, since its count is the only way to tell "--slot 0" from no --slot
    // at all.
    CLI::Option* mountSlot = mount->add_option("--slot", a.slot, "try only this key slot (0 to 7)");
    mount->add_option("--header-file", a.mount.headerFile,
                      "the image's detached header (made by 'image encrypt --header-file'); the image holds "
                      "only data");
    mount
        ->add_option("--cache", a.mountCache,
                     "how the host caches this image: writeback (the page cache, made durable at every flush, "
                     "unmount and close) or none (O_DIRECT); default: the daemon's --cache")
        ->check(CacheModeWords());
    mount->footer(
        "An image with a version-2 header has up to 8 key slots: the passphrase is tried against each "
        "passphrase slot in turn (a key file against each key-file slot), so the time to a 'wrong "
        "passphrase' grows with the number of slots (about half a second each at the default scrypt cost). "
        "--slot N tries only slot N.\n"
        "A headerless image mounted as plain whose first block looks random (as encrypted data does), or one "
        "whose first block still looks random decrypted under --key-file (another image's key), is mounted with "
        "a warning: writing to it would destroy or mix its data.");

    CLI::App* unmount = app.add_subcommand("unmount", "unmount a disk");
    unmount->add_option("target", a.unmount.target,
                        "a drive letter (E:) or a mount point name (\\??\\MarovelDiskVolume0\\)");
    unmount->add_flag("--all", a.unmount.all, "unmount every disk you may unmount, newest first");
    unmount->add_flag("--wait", a.unmount.wait,
                      "when the disk is in use, wait (about 20 s) for it to be released instead of "
                      "reporting it busy at once (exit code 5)");
    // The empty group hides an option from the help text; it is still parsed as usual. The other
    // options marked as being for tests are hidden in the same way.
    unmount->add_option("--wait-checks", a.unmount.waitChecks, "tests only: how often --wait asks, 100 ms apart")
        ->group("");

    CLI::App* status = app.add_subcommand("status", "show one mounted disk in full, and who holds it");
    status->add_option("target", a.statusTarget, "a drive letter (E:) or a mount point name")->required();
    status->add_flag("--json", a.json, "print JSON");

    CLI::App* list = app.add_subcommand("list", "list the mounted disks");
    list->add_flag("--json", a.json, "print JSON (absent values are null)");

    CLI::App* image = app.add_subcommand("image", "create and inspect image files");
    image->require_subcommand(1);
    CLI::App* create = image->add_subcommand("create", "create a plain or encrypted image");
    create->footer(ui::kEncryptionSummary);
    create->add_option("file", a.create.path, "the new image file")->required();
    create->add_option("--size", a.size, "size of the disk, such as 64M or 1G")->required();
    create->add_flag("--encrypt", a.create.encrypt, "encrypt (with a passphrase header unless --key-file)");
    create->add_flag("--no-fill", a.noFill,
                     "with --encrypt: do not write encrypted zeros over the disk (quick); blocks not yet written "
                     "then read as random bytes");
    create->add_option("--key-file", a.create.keyFile, "make a headerless image; write its raw key to this new file");
    AddPassphraseOptions(create, &a.create.passphrase, "", "new passphrase");
    create->add_option("--kdf-log2n", a.kdfLog2n, "scrypt cost: N = 2^value (default 17)");
    CLI::App* info = image->add_subcommand("info", "show an image's header (public fields only)");
    info->add_option("file", a.imagePath, "the image file")->required();
    info->add_flag("--json", a.json, "print JSON");
    CLI::App* passphrase = image->add_subcommand("passphrase", "change an image's passphrase (data untouched)");
    passphrase->add_option("file", a.passphrase.path, "the image file")->required();
    AddPassphraseOptions(passphrase, &a.passphrase.current, "", "current passphrase");
    AddPassphraseOptions(passphrase, &a.passphrase.replacement, "new-", "new passphrase");
    // Kept so that the command can see whether a new cost was asked for. The shared field holds 17
    // in either case, and applying that unasked would override whatever RunImagePassphrase does
    // when no cost is given.
    CLI::Option* newCost = passphrase->add_option("--kdf-log2n", a.kdfLog2n, "new scrypt cost: N = 2^value");
    passphrase->footer(
        "On a version-2 header this changes the key slot the current passphrase opens; the other "
        "slots stay as they are.");

    // Adds the two ways to unlock an existing image, by passphrase or by key file. It uses the
    // empty prefix and so brings --refuse-readable-secrets with it; a command that calls this must
    // not also call AddPassphraseOptions with an empty prefix, though it may add the "new-"
    // family.
    auto addUnlockOptions = [](CLI::App* command, commands::ImageUnlock* unlock) {
        AddPassphraseOptions(command, &unlock->passphrase, "", "passphrase that unlocks the image");
        command->add_option("--key-file", unlock->keyFile, "unlock with this key file (a key-file slot) instead");
    };
    CLI::App* key = image->add_subcommand("key", "add, remove and list the key slots of a version-2 header");
    key->require_subcommand(1);
    CLI::App* keyAdd = key->add_subcommand("add", "add a key slot: a passphrase, a key file or a recovery key");
    keyAdd->add_option("file", a.keyAdd.path, "the image file")->required();
    addUnlockOptions(keyAdd, &a.keyAdd.unlock);
    AddPassphraseOptions(keyAdd, &a.keyAdd.replacement, "new-", "new slot's passphrase");
    keyAdd->add_option("--new-key-file", a.keyAdd.newKeyFile,
                       "the new slot opens with this 32-byte key file (binary or 64 hex digits)");
    keyAdd->add_flag("--recovery-key", a.keyAdd.recoveryKey,
                     "the new slot opens with a random 32-byte key, printed once in hex");
    keyAdd->add_option("--kdf-log2n", a.kdfLog2n, "the new passphrase slot's scrypt cost: N = 2^value (default 17)");
    CLI::App* keyRemove = key->add_subcommand("remove", "remove a key slot, overwriting its bytes");
    keyRemove->add_option("file", a.keyRemove.path, "the image file")->required();
    keyRemove->add_option("slot", a.keyRemove.slot, "the slot to remove (0 to 7)")->required();
    addUnlockOptions(keyRemove, &a.keyRemove.unlock);
    keyRemove->add_flag("--force", a.keyRemove.force,
                        "let the removed slot's own secret authorise its removal (normally another slot's must)");
    keyRemove->footer(
        "The last slot is never removed. Copies of the old header (backups, copies and snapshots of "
        "the image) still open the image with the removed slot's secret.");
    CLI::App* keyList = key->add_subcommand("list", "list the key slots (never key material)");
    keyList->add_option("file", a.imagePath, "the image file")->required();
    keyList->add_flag("--json", a.json, "print JSON");

    CLI::App* upgrade = image->add_subcommand("upgrade", "make a version-1 header version 2 (key slots)");
    upgrade->add_option("file", a.imagePath, "the image file")->required();
    AddPassphraseOptions(upgrade, &a.upgradePassphrase, "", "passphrase");

    CLI::App* resize = image->add_subcommand("resize", "grow an image, or shrink one with --shrink");
    resize->add_option("file", a.resize.path, "the image file")->required();
    resize->add_option("--size", a.size, "the disk's new size, such as 128M or 2G")->required();
    addUnlockOptions(resize, &a.resize.unlock);
    resize->add_flag("--no-fill", a.noFill,
                     "encrypted: do not write encrypted zeros over the new blocks (they then read as random bytes)");
    resize->add_flag("--shrink", a.resize.shrink, "the new size is smaller: the data past it is lost");
    resize->add_flag("--yes", a.resize.yes, "with --shrink: do not ask for a confirmation");
    resize->footer(
        "A header image is unlocked with its passphrase or a key-file slot; a headerless encrypted one "
        "takes its key file with --key-file (without it, it is grown like a plain image, by zeros). "
        "Shrinking is refused while the image is mounted; a disk mounted while it grows keeps the size "
        "it was mounted with until it is mounted again.");

    CLI::App* reencrypt = image->add_subcommand("reencrypt", "move the data to a new random key, in place");
    reencrypt->add_option("file", a.conversion.path, "the image file")->required();
    addUnlockOptions(reencrypt, &a.conversion.unlock);
    // An option bound to a list would normally take all the words that follow it. Turning extra
    // arguments off gives it one value per use, so in "reencrypt --also-passphrase-file p
    // disk.img" the last word is still the image file. Several values need the option repeated.
    // The key file option below is set up the same way.
    reencrypt
        ->add_option("--also-passphrase-file", a.conversion.morePassphraseFiles,
                     "the passphrase of a further slot, to seal it under the new key too (repeatable)")
        ->allow_extra_args(false);
    reencrypt
        ->add_option("--also-key-file", a.conversion.moreKeyFiles,
                     "the key file of a further key-file slot, to seal it under the new key too (repeatable)")
        ->allow_extra_args(false);
    reencrypt->add_flag("--drop-other-slots", a.conversion.dropOtherSlots,
                        "remove the key slots no secret given opens (they cannot be sealed anew)");
    reencrypt->footer(
        "The image must not be mounted. Progress is kept in .FILE.marovel-journal beside the image: "
        "after a crash or Ctrl-C, run the same command again to finish; until then the image does "
        "not mount.");
    CLI::App* encrypt = image->add_subcommand("encrypt", "make a plain image encrypted, in place");
    encrypt->add_option("file", a.conversion.path, "the plain image file")->required();
    // The two families have separate parts: the "new-" options give the passphrase for a first
    // run, and the unlock options give it when an interrupted run is resumed. The flag about
    // readable secrets comes with the unlock options and is copied to the new passphrase before
    // the command runs.
    AddPassphraseOptions(encrypt, &a.conversion.replacement, "new-", "new passphrase");
    addUnlockOptions(encrypt, &a.conversion.unlock);
    encrypt->add_option("--kdf-log2n", a.kdfLog2n, "scrypt cost: N = 2^value (default 17)");
    encrypt->add_option("--header-file", a.conversion.headerFile,
                        "put the header in this new file instead (never over an existing one): the data "
                        "stays at offset 0 and the file keeps its size");
    encrypt->footer(
        "The data moves up by 4096 bytes to make room for the header (the file grows by one block); "
        "with --header-file it is encrypted where it lies, and the image then mounts only with "
        "--header-file. The image must not be mounted. Resumed after a crash by running the command "
        "again with the new passphrase (--passphrase-fd/-file), and the same --header-file.");
    CLI::App* decrypt = image->add_subcommand("decrypt", "make an encrypted image plain, in place");
    decrypt->add_option("file", a.conversion.path, "the image file")->required();
    addUnlockOptions(decrypt, &a.conversion.unlock);
    decrypt->add_option("--header-file", a.conversion.headerFile,
                        "the image's detached header: the data is decrypted where it lies, and the header "
                        "file removed at the end");
    decrypt->footer(
        "The data moves down over the header, and the file shrinks by it (with --header-file it stays "
        "where it is). The image must not be mounted. Resumed after a crash by running the command "
        "again.");
    // The three in-place conversions share this hidden option and the field behind it, so they are
    // also converted together after parsing.
    for (CLI::App* command : {reencrypt, encrypt, decrypt}) {
        command->add_option("--chunk-size", a.chunkSize, "tests only: the most one step moves")->group("");
    }

    CLI::App* convert = image->add_subcommand("convert", "copy an image qemu-img can read into a new Marovel image");
    convert->add_option("input", a.convert.input, "the source: qcow2, vmdk, vhdx, raw, ... (as qemu-img reads it)")
        ->required();
    convert->add_option("output", a.convert.output, "the new Marovel image (never overwritten)")->required();
    convert->add_option("--source-format", a.convert.sourceFormat,
                        "the source's format (default: what qemu-img finds; give it for raw sources)");
    convert->add_flag("--encrypt", a.convert.encrypt, "make the new image encrypted, with a passphrase header");
    AddPassphraseOptions(convert, &a.convert.passphrase, "", "new passphrase");
    convert->add_option("--kdf-log2n", a.kdfLog2n, "scrypt cost: N = 2^value (default 17)");
    convert->footer(
        "The source is read through qemu-nbd (read-only) and streamed into the new image: no raw copy "
        "is made. A disk size that is not whole 4096-byte blocks is rounded up with zeros.");

    CLI::App* header = image->add_subcommand("header", "back up and restore an image's header");
    header->require_subcommand(1);
    CLI::App* backup = header->add_subcommand("backup", "copy the header area to a new file (mode 0600)");
    backup->add_option("file", a.imagePath, "the image file")->required();
    backup->add_option("out", a.backupOut, "the new backup file (never overwritten)")->required();
    CLI::App* restore = header->add_subcommand("restore", "put a header backup back (the data is not touched)");
    restore->add_option("file", a.restore.path, "the image file")->required();
    restore->add_option("backup", a.restore.backup, "the header backup")->required();
    addUnlockOptions(restore, &a.restore.unlock);
    restore->add_flag("--force", a.restore.force,
                      "restore even when the data window differs, the secret opens none of the current slots, "
                      "or no secret is given");
    restore->footer(
        "A secret must open both the backup and the image's current header (when it is intact) to the "
        "same data key. The replaced header is kept in .FILE.header-replaced until the restore is "
        "written.");

    CLI::App* read = app.add_subcommand("read", "read raw bytes from a mounted disk");
    read->add_option("target", a.transfer.target, "a drive letter or mount point name")->required();
    read->add_option("--offset", a.offset, "where to start (default 0)");
    read->add_option("--length", a.length, "how much (default: to the end of the disk)");
    read->add_option("-o,--output", a.transfer.file, "write to this file (default: standard output)");

    CLI::App* write = app.add_subcommand("write", "write raw bytes to a mounted disk");
    write->add_option("target", a.transfer.target, "a drive letter or mount point name")->required();
    write->add_option("--offset", a.offset, "where to start (default 0)");
    write->add_option("--length", a.length, "how much (default: all of the input)");
    write->add_option("-i,--input", a.transfer.file, "read from this file (default: standard input)");

    CLI::App* exportCommand = app.add_subcommand("export", "serve a mounted disk over NBD (nbdkit) until Ctrl-C");
    exportCommand->add_option("target", a.exporting.target, "a drive letter or mount point name")->required();
    CLI::Option* unixOption = exportCommand->add_option("--unix", a.exporting.unixPath,
                                                        "listen on this Unix socket (default: one in "
                                                        "your runtime folder that only you can use)");
    CLI::Option* portOption = exportCommand->add_option("--port", a.exporting.port,
                                                        "listen on this TCP port instead (loopback only "
                                                        "unless --bind); clients need the TLS-PSK key "
                                                        "made for the export");
    // The exclusion works in both directions, so giving both --unix and --port is a parse error
    // whichever comes first.
    unixOption->excludes(portOption);
    // Tying the option to --port makes --bind without a port a parse error, instead of an address
    // that would be silently ignored. --allow-anyone is tied to it in the same way.
    exportCommand->add_option("--bind", a.exporting.bind, "with --port: the address to listen on")->needs(portOption);
    exportCommand->add_flag("--read-only", a.exporting.readOnly, "refuse writes (a read-only disk always is)");
    exportCommand->add_option("--tls-certificates", a.exporting.tlsCertificates,
                              "require TLS with the certificates in this folder (nbdkit's layout), and "
                              "client certificates signed by its ca-cert.pem");
    exportCommand
        ->add_flag("--allow-anyone", a.exporting.allowAnyone,
                   "with --port on loopback: no client authentication, every local user may read and write")
        ->needs(portOption);
    exportCommand->add_flag("--force", a.exporting.force,
                            "end at the first Ctrl-C or SIGTERM even while NBD clients are connected (what they "
                            "have not written is lost)");

    // Fills its own mount options inside a.opening, not a.mount, which belongs to the mount
    // command. Its drive letter has its own text field too, while the cache mode shares
    // a.mountCache with mount.
    CLI::App* openCommand =
        app.add_subcommand("open", "mount an image's file system on a folder (the whole chain, in one command)");
    openCommand->add_option("image", a.opening.image, "the image file")->required();
    openCommand->add_option("folder", a.opening.folder, "the folder where the files appear");
    openCommand->add_option("--drive", a.openDrive,
                            "mount the Marovel disk on this drive letter (default: a free one)");
    openCommand->add_flag("--volume", a.opening.mount.volume, "mount the Marovel disk as a volume (read-only)");
    openCommand->add_flag("--read-only", a.opening.mount.readOnly, "open read-only");
    openCommand->add_option("--partition", a.opening.partition,
                            "the partition to open (default: the only one with a file system)");
    openCommand->add_option("--mkfs", a.opening.mkfs, "make this file system first: ext4, vfat, ntfs or exfat");
    openCommand->add_flag("--force", a.opening.force, "with --mkfs: even over a file system or partition table");
    openCommand->add_flag("--fuse", a.opening.fuse, "a FUSE file system (the default when not root)");
    openCommand->add_flag("--kernel", a.opening.kernel,
                          "the kernel's file system on a loop device (the default for root)");
    openCommand->add_flag("--list", a.opening.list, "show the image's partitions and file systems; open nothing");
    AddPassphraseOptions(openCommand, &a.opening.mount.passphrase, "", "passphrase");
    openCommand->add_option("--key-file", a.opening.mount.keyFile, "raw key file of a headerless encrypted image");
    openCommand->add_option("--header-file", a.opening.mount.headerFile,
                            "the image's detached header (made by 'image encrypt --header-file'), as for mount");
    openCommand
        ->add_option("--cache", a.mountCache,
                     "how the host caches the image: writeback or none (O_DIRECT), as for mount; default: the "
                     "daemon's --cache")
        ->check(CacheModeWords());

    CLI::App* closeCommand = app.add_subcommand("close", "undo 'marovel open': unmount the folder and all below it");
    // Neither the operand nor --all is required by the parser, so RunClose can be called with
    // neither or both of them.
    closeCommand->add_option("what", a.closing.what, "the folder (or the image, or the drive) of an open disk");
    closeCommand->add_flag("--all", a.closing.all, "close every disk you opened");

    CLI::App* demo = app.add_subcommand("demo", "run the main job in-process: create, mount, write, read, unmount");
    demo->add_flag("--keep", a.demo.keep, "keep the temporary folder");

    CLI::App* daemon = app.add_subcommand("daemon", "serve the driver to clients on a Unix socket");
    // Repeats the global option, bound to the same field, because the daemon's default path
    // differs from the clients' and the help has to say so. Given after "daemon", the option is
    // taken here instead of going up to the parent.
    daemon->add_option("--socket", a.socket,
                       "listen on this socket (default: /run/marovel/marovel.sock as root, "
                       "$XDG_RUNTIME_DIR/marovel.sock otherwise)");
    daemon->add_option("--admin-group", a.adminGroup, "members of this group are administrators (as root is)");
    daemon->add_option("--idle-timeout", a.idleTimeout,
                       "close a connection that holds no handles after this many seconds without a request "
                       "(default 60)");
    // Bound to a.cache, not to a.mountCache: the daemon needs a definite default, while an empty
    // value in the other field means that the daemon decides.
    daemon
        ->add_option("--cache", a.cache,
                     "how image files are cached: writeback (the page cache, made durable at every flush, "
                     "unmount and close; the default) or none (O_DIRECT)")
        ->check(CacheModeWords());
    // The numbers in these help texts are plain words and do not follow the code. The defaults
    // themselves come from Arguments and from serving::kDaemonLimits, and the total from
    // DaemonOptions, so a change there has to be repeated here.
    daemon->add_option("--max-connections-per-user", a.perUser,
                       "connections one user may hold at once (default 16, of 128 in all)");
    daemon->add_option("--admin-connections", a.adminConnections,
                       "connections of the 128 kept for administrators (default 8)");
    daemon->add_option("--max-mounts-per-user", a.limits.mountsPerUser,
                       "disks one ordinary user may have mounted at once (default 64)");
    daemon->add_option("--max-letters-per-user", a.limits.lettersPerUser,
                       "drive letters one ordinary user may hold at once (default 4)");
    daemon->add_option("--max-handles-per-connection", a.limits.handlesPerConnection,
                       "handles one connection may hold open (default 1024)");
    daemon->add_option("--max-handles-per-user", a.limits.handlesPerUser,
                       "handles one ordinary user may hold open over all connections (default 4096)");
    // For tests: platform time runs faster, so the unmount's retries take
    // milliseconds; and a descriptor to say when the socket listens.
    daemon->add_option("--clock-speedup", a.clockSpeedup, "tests only: make platform time run faster")->group("");
    daemon->add_option("--ready-fd", a.readyFd, "tests only: write 'ready' here once listening")->group("");
    demo->add_option("--clock-speedup", a.demo.clockSpeedup, "tests only")->group("");

    // The build writes the manual page's option lists and the completion's
    // tables from the definitions above.
    if (std::optional<int> generated = GenerateReference(app, argc, argv)) {
        // A value means that the call was a request for generated text and has been dealt with; it
        // is the exit code. Without a value, the command line is handled as usual.
        return *generated;
    }
    Console& console = ui::ProcessConsole();
    try {
        // Must run before the parse, which would otherwise report a mistyped command first and in
        // CLI11's own words. It has a try block of its own because it lies outside the one around
        // the commands.
        CheckCommandWords(app, argc, argv);
    } catch (const ui::CommandFailure& failure) {
        std::cerr << "marovel: " << failure.what() << "\n";
        return failure.code;
    }
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError. Their
        // handlers have to stand before the one for ParseError, or "--help" would end as a usage
        // error. For these, app.exit prints the text and returns 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& shown) {
        return app.exit(shown);
    } catch (const CLI::ParseError& error) {
        // An option the command does not have explains the rest (a
        // required option "missing" because it was mistyped).
        if (std::optional<std::string> unknown = UnexpectedOption(app, argc, argv)) {
            // When this explanation is found it replaces CLI11's message, and the exit code is the
            // same either way.
            std::cerr << "marovel: " << *unknown << "\n";
            return ui::kExitUsage;
        }
        std::cerr << "marovel: " << error.what() << "\n  (see 'marovel --help', or --help after a subcommand)\n";
        return ui::kExitUsage;
    }

    try {
        // The tests below ask only about the commands that do something. The groups "image", "key"
        // and "header" also count as parsed when one of their commands is used, so they are not
        // tested.
        if (version->parsed()) {
            std::unique_ptr<backend::Backend> client;
            try {
                // Only the connecting is inside the inner try: without a reachable daemon, the
                // command still reports what it can. A transport failure later, during RunVersion,
                // goes to the outer handler like that of any other command.
                client = ConnectToDaemon(a);
            } catch (const backend::TransportError& error) {
                return commands::RunVersionWithoutDaemon(console, a.json, error.what());
            }
            return commands::RunVersion(*client, console, a.json);
        }
        if (status->parsed()) {
            // The temporary pointer lives until the end of the full expression, so the connection
            // stays open while the command runs and is closed when it returns. The other one-line
            // calls rely on the same rule.
            return commands::RunStatus(*ConnectToDaemon(a), console, a.statusTarget, a.json);
        }
        if (mount->parsed()) {
            if (!a.drive.empty()) {
                // Accepts one character, alone or followed by a colon: "E" and "E:" both give 'E',
                // while "EF" and "E:\" are refused.
                if (!(a.drive.size() == 1 || (a.drive.size() == 2 && a.drive[1] == ':'))) {
                    ui::UsageError("--drive takes one letter, such as E or E:");
                }
                a.mount.drive = a.drive[0];
            }
            // The name is set only when one was given, so that a disk without a name is not taken
            // for one whose name is empty.
            if (!a.name.empty()) {
                a.mount.name = a.name;
            }
            // Both stay optional, so the mount code can tell an offset or length that was left out
            // from one given as 0.
            a.mount.offset = OptionalSize("--offset", a.offset);
            a.mount.length = OptionalSize("--length", a.length);
            if (mountSlot->count() > 0) {
                a.mount.slot = a.slot;
            }
            a.mount.cache = CacheModeNamed(a.mountCache);
            // Mistakes in the command line are told before any daemon is asked.
            commands::CheckMountOptions(a.mount);
            return commands::RunMount(*ConnectToDaemon(a), console, a.mount);
        }
        if (unmount->parsed()) {
            return commands::RunUnmount(*ConnectToDaemon(a), console, a.unmount);
        }
        if (list->parsed()) {
            return commands::RunList(*ConnectToDaemon(a), console, a.json);
        }
        if (create->parsed()) {
            a.create.size = SizeArgument("--size", a.size);
            a.create.fill = !a.noFill;
            // The cost is checked even when the image is not encrypted, so an exponent out of
            // range is refused for a plain image too. The same holds for the conversions and for
            // convert.
            a.create.scrypt = ScryptFromLog2(a.kdfLog2n);
            return commands::RunImageCreate(console, a.create);
        }
        if (info->parsed()) {
            return commands::RunImageInfo(console, a.imagePath, a.json);
        }
        if (passphrase->parsed()) {
            // Without the option, the scrypt field is left as its type initialises it, and
            // RunImagePassphrase can see that no new cost was asked for.
            if (newCost->count() > 0) {
                a.passphrase.scrypt = ScryptFromLog2(a.kdfLog2n);
            }
            // The flag was registered once, with the current passphrase, but it is meant for both.
            // Without this copy, the file with the new passphrase would be read under the default
            // rule, which only warns.
            a.passphrase.replacement.refuseReadable = a.passphrase.current.refuseReadable;
            return commands::RunImagePassphrase(console, a.passphrase);
        }
        if (keyAdd->parsed()) {
            a.keyAdd.scrypt = ScryptFromLog2(a.kdfLog2n);
            // Here the flag was registered with the unlock options, so it is copied from there to
            // the new slot's passphrase.
            a.keyAdd.replacement.refuseReadable = a.keyAdd.unlock.passphrase.refuseReadable;
            return commands::RunImageKeyAdd(console, a.keyAdd);
        }
        if (keyRemove->parsed()) {
            return commands::RunImageKeyRemove(console, a.keyRemove);
        }
        if (keyList->parsed()) {
            return commands::RunImageKeyList(console, a.imagePath, a.json);
        }
        if (upgrade->parsed()) {
            return commands::RunImageUpgrade(console, a.imagePath, a.upgradePassphrase);
        }
        if (resize->parsed()) {
            a.resize.size = SizeArgument("--size", a.size);
            a.resize.fill = !a.noFill;
            return commands::RunImageResize(console, a.resize);
        }
        if (reencrypt->parsed() || encrypt->parsed() || decrypt->parsed()) {
            // Zero stands for no --chunk-size, so an explicit 0 has the same effect as leaving the
            // option out.
            a.conversion.chunkBytes = OptionalSize("--chunk-size", a.chunkSize).value_or(0);
            a.conversion.scrypt = ScryptFromLog2(a.kdfLog2n);
            a.conversion.replacement.refuseReadable = a.conversion.unlock.passphrase.refuseReadable;
            // The enclosing test has made sure that one of the three was parsed, so the last
            // branch can only be decrypt.
            return reencrypt->parsed() ? commands::RunImageReencrypt(console, a.conversion)
                   : encrypt->parsed() ? commands::RunImageEncrypt(console, a.conversion)
                                       : commands::RunImageDecrypt(console, a.conversion);
        }
        if (convert->parsed()) {
            a.convert.scrypt = ScryptFromLog2(a.kdfLog2n);
            return commands::RunImageConvert(console, a.convert);
        }
        if (backup->parsed()) {
            return commands::RunImageHeaderBackup(console, a.imagePath, a.backupOut);
        }
        if (restore->parsed()) {
            return commands::RunImageHeaderRestore(console, a.restore);
        }
        if (read->parsed() || write->parsed()) {
            // A missing offset means the start of the disk. A missing length stays unset, because
            // its meaning depends on the direction: up to the end of the disk for read, all of the
            // input for write.
            a.transfer.offset = OptionalSize("--offset", a.offset).value_or(0);
            a.transfer.length = OptionalSize("--length", a.length);
            auto client = ConnectToDaemon(a);
            // Writing returns before the second connection is made, so a write goes over a single
            // one.
            if (write->parsed()) {
                return commands::RunWrite(*client, console, a.transfer);
            }
            // A second connection keeps the disk's queue from running dry;
            // without one (the daemon's per-user limit, say) the read
            // goes on one.
            std::unique_ptr<backend::Backend> second;
            try {
                second = ConnectToDaemon(a);
            } catch (const backend::TransportError&) {
            }
            // The second pointer is null when its connection failed. RunRead only borrows both
            // connections: they belong to this block and outlive the call.
            return commands::RunRead(*client, console, a.transfer, second.get());
        }
        if (exportCommand->parsed()) {
            // Resolved by the same rule as in ConnectToDaemon, so the path handed to the export
            // and the connection beside it refer to the same socket. The open command does the
            // same.
            a.exporting.socket = a.socket.empty() ? backend::DefaultClientSocket() : a.socket;
            return commands::RunExport(*ConnectToDaemon(a), console, a.exporting);
        }
        if (openCommand->parsed()) {
            if (!a.openDrive.empty()) {
                if (!(a.openDrive.size() == 1 || (a.openDrive.size() == 2 && a.openDrive[1] == ':'))) {
                    ui::UsageError("--drive takes one letter, such as E or E:");
                }
                a.opening.mount.drive = a.openDrive[0];
            }
            a.opening.mount.cache = CacheModeNamed(a.mountCache);
            a.opening.socket = a.socket.empty() ? backend::DefaultClientSocket() : a.socket;
            return commands::RunOpen(*ConnectToDaemon(a), console, a.opening);
        }
        if (closeCommand->parsed()) {
            // Gets neither a connection nor the socket path from here, unlike the open command
            // that it undoes.
            return commands::RunClose(console, a.closing);
        }
        if (demo->parsed()) {
            return commands::RunDemo(console, a.demo);
        }
        if (daemon->parsed()) {
            return RunDaemonCommand(a);
        }
    } catch (const ui::CommandFailure& failure) {
        // Failures that the commands raise on purpose, such as usage errors and refusals, bring
        // their own message and exit code.
        std::cerr << "marovel: " << failure.what() << "\n";
        return failure.code;
    } catch (const backend::UntrustedDaemon& error) {
        // This handler and the next return the same exit code and differ in their advice. It
        // stands first so that a daemon that was reached but not trusted is not answered with the
        // general hint to start one.
        std::cerr << "marovel: " << error.what()
                  << "\n  Only a daemon run by root or by you is trusted with your keys: use root's "
                     "(/run/marovel/marovel.sock) or start your own with 'marovel daemon'.\n";
        return ui::kExitUnreachable;
    } catch (const backend::TransportError& error) {
        std::cerr << "marovel: " << error.what()
                  << "\n  Start the daemon with 'marovel daemon' (as root to serve every user), or point --socket "
                     "or $MAROVEL_SOCKET at a running one.\n";
        return ui::kExitUnreachable;
    } catch (const std::exception& error) {
        // The last handler for whatever else derives from std::exception, so that such an error
        // ends with a message and its own exit code instead of terminating the process.
        std::cerr << "marovel: internal failure: " << error.what() << "\n";
        return ui::kExitInternal;
    }
    // Reached only if the parsed command has no branch above. A new subcommand therefore needs its
    // own parsed() test, or it ends here as a usage error without any message.
    return ui::kExitUsage;
}

}  // namespace marovel::app
