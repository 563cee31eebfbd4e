// marovel image create | info | passphrase: the image files themselves, on
// the host, with the user's own rights. No daemon is involved.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/image_file.h"
#include "cli/image/interrupt_cleanup.h"
#include "cli/image/key_file.h"
#include "cli/ui/json_output.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"
#include "cli/ui/exit_codes.h"

namespace marovel::commands {
namespace {

// A creation killed outright (SIGKILL, a crash) leaves its temporary file,
// .NAME.partial-PID-N, next to where the image was to be: name each one
// whose creator is gone, and how to remove it.
void NoteLeftovers(const ui::Console& console, const std::string& path)
{
    // A bare file name has an empty parent path, so the folder scanned falls back to "."; the
    // prefix is matched against names only, not whole paths.
    const std::filesystem::path target(path);
    const std::string prefix = "." + target.filename().string() + ".partial-";
    std::error_code error;
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // Given an error code, the iterator of a folder that cannot be opened equals the end iterator,
    // so the loop finds nothing and the creation goes on.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // strtol stops at the dash after the PID: .disk.img.partial-4321-0 gives 4321. A name with
        // no digits there gives 0, which the next test takes as having no living creator.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does
        // but belongs to another user. The pid > 0 test comes first because kill with 0 or a
        // negative number addresses process groups.
        if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            continue;  // a creation still under way
        }
        // Rebuilt from the folder as the user typed it, so that the rm line printed below works
        // from the folder the command was run in.
        const std::string leftover = (target.parent_path().empty() ? "" : target.parent_path().string() + "/") + name;
        console.Note("found " + leftover + ", left by an image create of " + path +
                     " that was killed before it finished; remove it with: rm -- '" + leftover + "'");
        // On a terminal the command offers to remove it there and then.
        if (console.interactive && isatty(STDIN_FILENO)) {
            console.err << "marovel: remove " << leftover << " now? [y/N] " << std::flush;
            // An empty line, end of input or any answer but these three leaves the file where it
            // is.
            std::string answer;
            std::getline(std::cin, answer);
            if (answer == "y" || answer == "Y" || answer == "yes") {
                if (unlink(leftover.c_str()) == 0) {
                    console.Note("removed " + leftover);
                } else {
                    console.Note("cannot remove " + leftover + ": " + std::strerror(errno));
                }
            }
        }
    }
}

}  // namespace

// Checks every option before it writes anything, then makes the key, the key file if one is asked
// for, and last the image. Failures leave through UsageError, Refusal or FailOnFile, and the code
// after each check counts on those calls not returning.
int RunImageCreate(const ui::Console& console, const ImageCreateOptions& options)
{
    // 64M is 67108864 bytes, 16384 whole blocks, and passes; 1GB is 1000000000 bytes, which leaves
    // a remainder of 2560 and is refused.
    if (options.size == 0 || options.size % 4096 != 0) {
        ui::UsageError(
            "--size must be a positive multiple of 4096 bytes, such as 64M or 1G (KB, MB and GB count "
            "in 1000s: 1GB is 1 000 000 000 bytes, while 1G and 1GiB are 1 073 741 824)");
    }
    // A passphrase or key means the user wants encryption; making a plain
    // image of it would be a silent surprise.
    if (!options.keyFile.empty() && !options.encrypt) {
        ui::UsageError("--key-file goes with --encrypt; nothing was created");
    }
    if (!options.passphrase.FromTerminal() && !options.encrypt) {
        ui::UsageError(
            "a passphrase goes with --encrypt: add --encrypt for an encrypted image, or drop the "
            "passphrase option for a plain one; nothing was created");
    }
    if (!options.keyFile.empty() && !options.passphrase.FromTerminal()) {
        ui::UsageError("give either --key-file (a headerless image) or a passphrase, not both; nothing was created");
    }
    if (options.keyFile == "-") {
        ui::UsageError("--key-file names the new key file to write; '-' (standard input) is for reading one at mount");
    }
    if (!options.fill && !options.encrypt) {
        ui::UsageError("--no-fill goes with --encrypt (a plain image is always sparse)");
    }
    // Checked for a plain image too, and before any prompt, so a bad cost setting never costs the
    // user a typed passphrase.
    std::string problem = image::CheckScryptParameters(options.scrypt);
    if (!problem.empty()) {
        ui::UsageError(problem);
    }
    // Placed after the option checks, so a mistyped command asks no questions about old files. It
    // only informs or offers; whatever it finds, the creation continues.
    NoteLeftovers(console, options.path);

    image::CreateImageOptions create;
    create.path = options.path;
    create.size = options.size;
    create.scrypt = options.scrypt;
    create.fill = options.fill;
    // create holds plain pointers to this key and to the passphrase below, so both are declared
    // outside the if block and must stay alive and in place until CreateImage has returned.
    std::optional<image::ImageKey> key;
    // Stays empty unless this command writes a key file; declared out here so that, once set, it
    // lasts beyond the if block and through CreateImage.
    std::optional<image::RemoveOnInterrupt> keyFileGuard;
    image::SecretBytes passphrase;
    std::string kind = "plain";
    // A plain image skips this block, so create.key, create.kind and create.passphrase keep the
    // values CreateImageOptions starts them with.
    if (options.encrypt) {
        key = image::ImageKey::Random();
        create.key = &*key;
        if (options.keyFile.empty()) {
            passphrase = ui::ObtainPassphrase(options.passphrase, "New passphrase for " + options.path, true, false,
                                              "no image was created");
            create.kind = image::ImageKind::Passphrase;
            create.passphrase = &passphrase;
            create.headerVersion = image::kHeaderVersion2;
            kind = "encrypted, AES-128-CBC per 4096-byte block; key in slot 0, wrapped with " +
                   DescribeScrypt(options.scrypt) + " and AES-256-GCM; data at offset 4096";
        } else {
            create.kind = image::ImageKind::RawKey;
            kind = "encrypted, AES-128-CBC per 4096-byte block, no header; key in " + options.keyFile;
            // The key file is written before the image, so no image can be left on disk whose key
            // was never saved. A failure here ends the command before CreateImage has run.
            try {
                image::WriteKeyFile(options.keyFile, *key);
            } catch (const image::KeyFileError& error) {
                ui::Refusal(error.what());
            }
            // A key without its image is of no use: it goes if the image does.
            keyFileGuard.emplace(options.keyFile);
        }
    }

    // Only an encrypted, filled image has bytes worth counting; in the other cases the bar gets a
    // total of 0.
    const bool filling = options.encrypt && options.fill;
    ui::ProgressBar progress(console, "writing encrypted zeros", filling ? options.size : 0);
    // Both callbacks hold progress by reference, so the bar must outlive CreateImage. The second
    // argument is ignored because the bar was given its total when it was built.
    create.progress = [&progress](uint64_t done, uint64_t) { progress.Update(done); };
    create.syncing = [&progress] { progress.Syncing(); };
    try {
        image::CreateImage(create);
    } catch (const image::ImageFileError& error) {
        progress.Finish();
        // Only the raw-key kind has written a second file by now. It is removed before FailOnFile,
        // which does not return.
        if (create.kind == image::ImageKind::RawKey) {
            std::remove(options.keyFile.c_str());
        }
        FailOnFile(error);
    }
    progress.Finish();
    // Zeros that were never encrypted decrypt to noise, so the user is told not to expect an
    // unfilled image to read as zeros.
    if (options.encrypt && !options.fill) {
        kind += "; not filled: blocks not yet written read as random bytes";
    }
    console.out << "created " << options.path << ": " << ui::FormatSize(options.size) << ", " << kind << "\n";
    return 0;
}

namespace {

// The switch has no default, so a compiler can warn when a new kind is left out. The words go into
// the JSON output as they are, so changing one changes what scripts read.
const char* SlotKindName(image::SlotKind kind)
{
    switch (kind) {
    case image::SlotKind::Passphrase: return "passphrase";
    case image::SlotKind::KeyFile: return "key-file";
    case image::SlotKind::Empty: break;
    }
    return "empty";
}

// Expects a slot in use: a kind other than Passphrase is given a null kdf, which keeps the field
// present for key-file slots. The time is given twice, as text for people and as Unix seconds for
// programs.
ui::Json SlotJson(size_t index, const image::KeySlot& slot)
{
    ui::Json entry{{"slot", index},
                   {"kind", SlotKindName(slot.kind)},
                   {"added", FormatUtc(slot.addedAt)},
                   {"addedUnix", slot.addedAt}};
    if (slot.kind == image::SlotKind::Passphrase) {
        entry["kdf"] = ui::Json{{"name", "scrypt"}, {"n", slot.scrypt.n}, {"r", slot.scrypt.r}, {"p", slot.scrypt.p}};
    } else {
        entry["kdf"] = nullptr;
    }
    return entry;
}

// Like SlotJson, relies on its caller to leave out empty slots, because it describes whatever is
// not a passphrase slot as a key file.
std::string SlotLine(size_t index, const image::KeySlot& slot)
{
    std::string kdf = slot.kind == image::SlotKind::Passphrase ? DescribeScrypt(slot.scrypt)
                                                               : "the key file's 32 bytes, no KDF";
    return "slot " + std::to_string(index) + ": " + SlotKindName(slot.kind) + ", " + kdf + ", added " +
           FormatUtc(slot.addedAt);
}

}  // namespace

ui::Json SlotTableJson(const image::HeaderV2& header)
{
    // Made an array explicitly, so a header with no slot in use gives [] rather than null.
    ui::Json slots = ui::Json::array();
    for (size_t i = 0; i < image::kSlotCount; ++i) {
        // Empty slots are skipped but the numbers are kept: with slots 0 and 3 in use the array
        // has two entries whose "slot" fields are 0 and 3, so readers must go by that field and
        // not by position.
        if (header.slots[i].kind != image::SlotKind::Empty) {
            slots.push_back(SlotJson(i, header.slots[i]));
        }
    }
    return slots;
}

std::string SlotTableText(const image::HeaderV2& header, const std::string& indent)
{
    std::string text;
    for (size_t i = 0; i < image::kSlotCount; ++i) {
        if (header.slots[i].kind != image::SlotKind::Empty) {
            // Each line brings its own newline, so the caller adds none after the table.
            text += indent + SlotLine(i, header.slots[i]) + "\n";
        }
    }
    return text;
}

// The two output forms treat a bad image differently: JSON reports the damage as fields and
// returns 0, while the text form prints what it knows and then ends in a refusal.
int RunImageInfo(const ui::Console& console, const std::string& path, bool json)
{
    image::ImageProbe probe = ProbeOrFail(path);
    // Only public fields: never the wrapped key, the tag or anything derived.
    if (json) {
        ui::Json info{{"path", path}, {"fileSize", probe.fileSize}, {"header", probe.hasHeader}};
        if (probe.hasHeader) {
            info["version"] = probe.version;
            info["damaged"] = !probe.Valid();
        }
        // Added outside the validity test, so a cut-off operation is reported even when the header
        // is damaged or absent.
        if (std::string busy = ConversionInProgress(probe, path); !busy.empty()) {
            info["unfinished"] = busy;
        }
        if (probe.Valid()) {
            info["encrypted"] = true;
            info["dataOffset"] = probe.DataOffset();
            // Passed on as recorded: 0 means the data runs to the end of the file, which the text
            // form below works out and this one leaves to the reader.
            info["dataLength"] = probe.DataLength();
            info["cipher"] = "aes-128-cbc-per-4096-block";
            info["keyWrap"] = "aes-256-gcm";
            info["detached"] = probe.headerV2 && probe.headerV2->Detached();
        }
        // A version-1 header has one passphrase and so one kdf object, a version-2 header has a
        // slot list, and a header that is neither could not be parsed, so its problem is given
        // instead.
        if (probe.header) {
            const image::ImageHeader& h = *probe.header;
            info["kdf"] = ui::Json{{"name", "scrypt"}, {"n", h.scrypt.n}, {"r", h.scrypt.r}, {"p", h.scrypt.p}};
        } else if (probe.headerV2) {
            info["slots"] = SlotTableJson(*probe.headerV2);
        } else if (probe.hasHeader) {
            info["problem"] = probe.problem;
        }
        console.out << ui::JsonText(info) << "\n";
        return 0;
    }
    if (!probe.hasHeader && probe.fileSize < 4096) {
        ui::Refusal(path + " is not an image: " + ui::FormatSize(probe.fileSize) +
                    ", less than one 4096-byte block, and no Marovel header");
    }
    const std::string size = ui::FormatSize(probe.fileSize);
    const std::string bytes = std::to_string(probe.fileSize) + " bytes";
    // When FormatSize itself answers in plain bytes, the bracket would say the same thing twice
    // and is dropped.
    console.out << path << "\n  file size:    " << size << (size == bytes ? "" : " (" + bytes + ")") << "\n";
    if (std::string busy = ConversionInProgress(probe, path); !busy.empty()) {
        console.out << "  unfinished:   " << busy << "\n";
    }
    if (!probe.hasHeader) {
        console.out << "  header:       none: a plain image, or a headerless encrypted image whose key is in a key "
                       "file or a detached header file\n";
        return 0;
    }
    // Past this block one of the two parsed headers is present, which is what lets the last lines
    // dereference headerV2 once version 1 has returned.
    if (!probe.Valid()) {
        console.out << "  header:       damaged: " << probe.problem << "\n";
        if (std::string note = image::UnfinishedHeaderChangeNote(path); !note.empty()) {
            console.out << "  note:         " << note << "\n";
        }
        ui::Refusal("the Marovel header of " + path + " cannot be used: " + probe.problem);
    }
    const uint64_t offset = probe.DataOffset();
    const uint64_t dataLength = probe.DataLength();
    // A recorded length wins; 0 means the rest of the file, so 1048576 bytes with data at 4096
    // give 1044480. The comparison stops the unsigned subtraction from wrapping when the file ends
    // before the offset.
    uint64_t length = dataLength != 0 ? dataLength : (probe.fileSize > offset ? probe.fileSize - offset : 0);
    console.out << "  header:       Marovel image header, format version " << probe.version
                << (probe.headerV2 ? ", checksum intact" : "") << "\n";
    if (probe.headerV2 && probe.headerV2->Detached()) {
        console.out << "  detached:     yes: this file is the header alone; its image holds the data and mounts "
                       "with --header-file "
                    << path << "\n"
                    << "  data:         offset " << offset << " of the image, length " << ui::FormatSize(length)
                    << "\n";
    } else {
        console.out << "  data:         offset " << offset << ", length " << ui::FormatSize(length)
                    << (dataLength == 0 ? " (to the end of the file)" : "") << "\n";
    }
    console.out << "  cipher:       AES-128-CBC per 4096-byte block, IV from the block offset and a seed\n";
    if (probe.header) {
        console.out << "  passphrase:   " << DescribeScrypt(probe.header->scrypt) << ", 32-byte salt\n"
                    << "  key wrap:     AES-256-GCM over the 16-byte key and 16-byte IV seed (authenticated)\n";
        return 0;
    }
    console.out << "  key wrap:     AES-256-GCM over the 16-byte key and 16-byte IV seed, in each slot\n"
                << "  key slots:    " << probe.headerV2->UsedSlots() << " of " << image::kSlotCount << " in use\n"
                << SlotTableText(*probe.headerV2, "    ");
    return 0;
}

// Wraps the same data key under a new passphrase, so only the header is rewritten. Version 1 has a
// single wrapped key to replace; in version 2 just the slot that was opened changes.
int RunImagePassphrase(const ui::Console& console, const ImagePassphraseOptions& options)
{
    image::ImageProbe probe = ProbeOrFail(options.path);
    RequireHeader(probe, options.path, "so it has no passphrase to change");
    ImageUnlock unlock;
    // The key file is left unset, so the image is unlocked with a passphrase.
    unlock.passphrase = options.current;
    if (probe.header) {
        // Without new cost settings the header's own are kept, and they go through the same check
        // before anyone is prompted.
        image::ScryptParameters parameters = options.scrypt.value_or(probe.header->scrypt);
        std::string problem = image::CheckScryptParameters(parameters);
        if (!problem.empty()) {
            ui::UsageError(problem);
        }
        // The current passphrase is proved before the new one is asked for, so a wrong one ends
        // the command early.
        Unlocked unlocked = UnlockOrFail(probe, options.path, unlock);
        image::SecretBytes replacement = ui::ObtainPassphrase(options.replacement, "New passphrase for " + options.path,
                                                              true);
        image::ImageHeader next = image::Rewrap(*probe.header, unlocked.key, replacement, parameters);
        try {
            image::RewriteHeader(options.path, next);
        } catch (const image::ImageFileError& error) {
            FailOnFile(error);
        }
        console.out << "changed the passphrase of " << options.path << " (" << DescribeScrypt(parameters)
                    << "); the data was not re-encrypted\n";
        return 0;
    }
    // Only settings the user gave can be checked here: the slot whose own settings would otherwise
    // be kept is not known until the unlock.
    if (options.scrypt) {
        std::string problem = image::CheckScryptParameters(*options.scrypt);
        if (!problem.empty()) {
            ui::UsageError(problem);
        }
    }
    // The slot this passphrase opens is the one that changes; the others stay.
    Unlocked unlocked = UnlockOrFail(probe, options.path, unlock);
    // The changes are made on a copy and written in one call, so the probe keeps the old header
    // throughout.
    image::HeaderV2 next = *probe.headerV2;
    image::ScryptParameters parameters = options.scrypt.value_or(next.slots[unlocked.slot].scrypt);
    image::SlotSecret replacement{image::SlotKind::Passphrase,
                                  ui::ObtainPassphrase(options.replacement, "New passphrase for " + options.path,
                                                       true)};
    next.slots[unlocked.slot] = image::SealSlot(next, unlocked.key, replacement, parameters);
    // Computed after the slot is replaced, so that it belongs to the header as it will be written;
    // the key is the unchanged data key.
    next.mac = image::ComputeHeaderMac(next, unlocked.key);
    try {
        image::RewriteHeader(options.path, next);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    console.out << "changed the passphrase of key slot " << unlocked.slot << " of " << options.path << " ("
                << DescribeScrypt(parameters) << "); the data was not re-encrypted\n";
    return 0;
}

}  // namespace marovel::commands
