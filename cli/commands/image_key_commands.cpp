// marovel image key add | remove | list, and image upgrade: the key slots
// of a version-2 header, on the host with the user's own rights. Every
// change unlocks the image first, so the header MAC can be written anew.
#include <openssl/rand.h>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/key_file.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "cli/ui/secret_file_check.h"

namespace marovel::commands {
namespace {

// Lists and changes the key slots in an image's header, and turns a version-1 header into a
// version-2 one. The commands that change slots share one path: probe the image, refuse what
// cannot work, unlock to get the data key, edit a copy of the header, compute its MAC with that
// key and replace the header area. The MAC has to come after the last edit, or it would not match
// the slots written. Listing stops after the probe and asks for no secret. Upgrading unwraps the
// key with the passphrase and builds a new header around it, so the data needs no rewriting.
void RequireVersion2(const image::ImageProbe& probe, const std::string& path)
{
    RequireHeader(probe, path, "so it has no key slots");
    if (!probe.headerV2) {
        ui::Refusal(path +
                    " has a version-1 header, which holds one passphrase and no key slots; "
                    "'marovel image upgrade " +
                    path + "' makes it version 2 (the data stays as it is)");
    }
}

// Serializing takes no key, so it cannot bring the MAC up to date: the caller must pass a header
// whose MAC already fits its slots.
void WriteHeader(const std::string& path, const image::HeaderV2& header)
{
    image::HeaderV2Bytes bytes = image::SerializeHeaderV2(header);
    try {
        image::ReplaceHeaderArea(path, bytes);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
}

// Writes the high four bits first, so the byte 0x3f becomes "3f" and 32 bytes become 64 digits.
std::string Hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace

int RunImageKeyAdd(const ui::Console& console, const ImageKeyAddOptions& options)
{
    // Counts how many sources for the new secret were given. None is allowed and leads to the
    // passphrase prompt; two or more are refused before the image is even opened.
    const int sources = (options.recoveryKey ? 1 : 0) + (options.newKeyFile.empty() ? 0 : 1) +
                        (options.replacement.FromTerminal() ? 0 : 1);
    if (sources > 1) {
        ui::UsageError(
            "give one secret for the new slot: --new-passphrase-fd/-file, --new-key-file or "
            "--recovery-key; nothing was changed");
    }
    std::string problem = image::CheckScryptParameters(options.scrypt);
    if (!problem.empty()) {
        ui::UsageError(problem);
    }
    image::ImageProbe probe = ProbeOrFail(options.path);
    RequireVersion2(probe, options.path);
    // Edits go to a copy, while probe keeps the header as it was read, which is what the unlock
    // below has to work on.
    image::HeaderV2 next = *probe.headerV2;
    // kSlotCount stands for "none found". The lowest empty slot wins: with 0, 1 and 3 in use, the
    // new secret goes into slot 2.
    size_t free = image::kSlotCount;
    for (size_t i = 0; i < image::kSlotCount; ++i) {
        if (next.slots[i].kind == image::SlotKind::Empty) {
            free = i;
            break;
        }
    }
    if (free == image::kSlotCount) {
        ui::Refusal(options.path + " has all 8 key slots in use; remove one first ('marovel image key remove')");
    }
    // Comes before the new secret is made or asked for, so a wrong current secret ends the command
    // without a needless prompt. It also yields the data key that the new slot has to hold.
    Unlocked unlocked = UnlockOrFail(probe, options.path, options.unlock);

    image::SlotSecret secret;
    std::string kind;
    if (options.recoveryKey) {
        // A recovery key is an ordinary key-file secret that is generated here instead of read,
        // which is why --key-file accepts its digits later.
        secret.kind = image::SlotKind::KeyFile;
        secret.bytes = image::SecretBytes(image::kKeyFileSecretBytes);
        // RAND_bytes returns 1 only on success; after any other result the buffer must not be used
        // as a key.
        if (RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size())) != 1) {
            ui::InternalFailure("the system's random generator failed");
        }
        kind = "a recovery key";
    } else if (!options.newKeyFile.empty()) {
        secret.kind = image::SlotKind::KeyFile;
        try {
            // The check gets the descriptor ReadKeyFile passes to it, not just the name, so it
            // judges the opened file itself.
            image::ImageKey file = image::ReadKeyFile(options.newKeyFile, [&](int fd) {
                ui::CheckSecretFile(fd, options.newKeyFile, "key file " + options.newKeyFile,
                                    options.unlock.passphrase.refuseReadable);
            });
            secret.bytes = image::SecretBytes(file.material().data(), file.material().size());
        } catch (const image::KeyFileError& error) {
            ui::UsageError(error.what());
        }
        kind = "the key file " + options.newKeyFile;
    } else {
        // The kind is not set in this branch: a passphrase relies on the default of SlotSecret,
        // while the two branches above choose KeyFile.
        secret.bytes = ui::ObtainPassphrase(options.replacement,
                                            "New passphrase for slot " + std::to_string(free) + " of " + options.path,
                                            true);
        kind = "a passphrase (" + DescribeScrypt(options.scrypt) + ")";
    }
    next.slots[free] = image::SealSlot(next, unlocked.key, secret, options.scrypt);
    // Computed after the slot is filled, since the MAC has to match the table with the new slot in
    // it.
    next.mac = image::ComputeHeaderMac(next, unlocked.key);
    WriteHeader(options.path, next);
    console.out << "added key slot " << free << " to " << options.path << ": " << kind << "\n";
    // Printed only after WriteHeader has returned, so the user is not handed a key whose slot was
    // never written.
    if (options.recoveryKey) {
        // Shown once, never stored anywhere by marovel: the user keeps it.
        console.out << "recovery key (shown only now; keep it somewhere safe, apart from the image):\n"
                    << Hex(secret.bytes.data(), secret.bytes.size()) << "\n"
                    << "To use it, put these 64 digits in a file and give it with --key-file.\n";
    }
    return 0;
}

int RunImageKeyRemove(const ui::Console& console, const ImageKeyRemoveOptions& options)
{
    image::ImageProbe probe = ProbeOrFail(options.path);
    RequireVersion2(probe, options.path);
    // Must come before the slot number is used as an index below.
    if (options.slot >= image::kSlotCount) {
        ui::UsageError("the slot is a number from 0 to 7, not " + std::to_string(options.slot));
    }
    image::HeaderV2 next = *probe.headerV2;
    if (next.slots[options.slot].kind == image::SlotKind::Empty) {
        ui::Refusal("key slot " + std::to_string(options.slot) + " of " + options.path +
                    " is empty; nothing was changed");
    }
    // Holds with --force as well: that option changes only which secret may unlock, not that one
    // slot has to remain.
    if (next.UsedSlots() == 1) {
        ui::Refusal("key slot " + std::to_string(options.slot) + " is the last one of " + options.path +
                    ": without it nothing opens the image; nothing was changed");
    }
    // Proof that the user can still open the image without the slot, unless
    // --force lets the removed slot's own secret do.
    std::optional<size_t> excluded = options.force ? std::nullopt : std::optional<size_t>(options.slot);
    // Needed even with --force, because the new MAC takes the data key. Without it, removing slot
    // 2 passes 2 as the excluded slot, so a secret that opens only slot 2 is refused.
    Unlocked unlocked = UnlockOrFail(probe, options.path, options.unlock, excluded);
    // Replaces the whole entry, not just its kind, so the sealed key and its parameters leave the
    // header too.
    next.slots[options.slot] = image::KeySlot{};
    next.mac = image::ComputeHeaderMac(next, unlocked.key);
    WriteHeader(options.path, next);
    console.out << "removed key slot " << options.slot << " of " << options.path
                << ": its bytes in the image are overwritten with zeros\n";
    console.err
        << "marovel: note: copies of the old header (header backups, copies or snapshots of the image) "
           "still open the image with the removed slot's secret: the data key itself is unchanged ('marovel image "
           "reencrypt' changes it)\n";
    return 0;
}

int RunImageKeyList(const ui::Console& console, const std::string& path, bool json)
{
    image::ImageProbe probe = ProbeOrFail(path);
    RequireHeader(probe, path, "so it has no key slots");
    image::HeaderV2 table;
    if (probe.headerV2) {
        table = *probe.headerV2;
    } else {
        // A version-1 header's one passphrase, shown as the slot it becomes.
        table.slots[0].kind = image::SlotKind::Passphrase;
        table.slots[0].scrypt = probe.header->scrypt;
    }
    if (json) {
        ui::Json list{{"path", path}, {"version", probe.version}, {"slots", SlotTableJson(table)}};
        if (!probe.headerV2) {
            // The table was made up for a version-1 header, which records no time, so null
            // replaces whatever the default slot would show.
            list["slots"][0]["added"] = nullptr;
            list["slots"][0]["addedUnix"] = nullptr;
        }
        console.out << ui::JsonText(list) << "\n";
        return 0;
    }
    if (!probe.headerV2) {
        console.out << "slot 0: passphrase, " << DescribeScrypt(probe.header->scrypt)
                    << ", added: not recorded (a version-1 header)\n";
        return 0;
    }
    console.out << SlotTableText(table, "");
    return 0;
}

int RunImageUpgrade(const ui::Console& console, const std::string& path, const ui::PassphraseSource& passphrase)
{
    image::ImageProbe probe = ProbeOrFail(path);
    RequireHeader(probe, path, "so there is no header to upgrade");
    if (probe.headerV2) {
        ui::Refusal(path + " already has a version-2 header; nothing was changed");
    }
    image::SecretBytes secret = ui::ObtainPassphrase(passphrase, "Passphrase for " + path, false);
    image::ImageKey key;
    // The recovered data key goes into the new header unchanged, which is why the existing data
    // stays readable after the upgrade.
    if (image::UnwrapKey(*probe.header, secret, &key) != image::UnwrapResult::Unlocked) {
        ui::Refusal("wrong passphrase for " + path + " (or its header was altered); nothing was changed");
    }
    // The slot's tag covers other bytes than the version-1 tag did, so the
    // key is sealed again under the same passphrase and scrypt parameters.
    image::HeaderV2 next = image::UpgradedHeader(*probe.header, key, secret);
    WriteHeader(path, next);
    console.out << "upgraded " << path << " to header version 2: the passphrase is key slot 0 ("
                << DescribeScrypt(probe.header->scrypt) << "); the data was not touched. Older marovel commands "
                << "cannot open it any more.\n";
    return 0;
}

}  // namespace marovel::commands
