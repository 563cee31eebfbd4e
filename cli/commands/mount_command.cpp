// marovel mount IMAGE (--drive E | --volume) [--name N] [--read-only]
//                      [--offset O] [--length L] [passphrase or key file]
//
// The image is looked at here, with the user's own rights: a Marovel header
// means a passphrase unlocks the key, a key file means a headerless
// encrypted image, anything else is plain. Only then does the request go to
// the driver, which opens the image as the user again.
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>

#include <unistd.h>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_target.h"
#include "cli/commands/disk_view.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "cli/image/key_file.h"
#include "cli/image/randomness_check.h"
#include "cli/naming/host_paths.h"
#include "cli/ui/secret_file_check.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::commands {

void CheckMountOptions(const MountOptions& options)
{
    if (options.drive && options.volume) {
        ui::UsageError("give either --drive LETTER or --volume, not both");
    }
    if (!options.drive && !options.volume) {
        ui::UsageError("say where to mount: --drive LETTER or --volume");
    }
    if (options.drive) {
        char c = *options.drive;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            ui::UsageError(std::string("--drive takes a letter A to Z, not '") + c + "'");
        }
        // The letter the host's own file system holds, as the host maps it.
        const char system = static_cast<char>(host::client::kSystemDriveLetter);
        if (std::toupper(static_cast<unsigned char>(c)) == system) {
            ui::UsageError(std::string("--drive ") + system + ": " + system + ": is the host's own drive (its " +
                           std::string(host::client::kSystemDriveRoot) +
                           "), so no disk can be mounted on it; choose a letter from D to Z");
        }
    }
    if (options.name && options.name->size() >= MAROVEL_NAME_CHARS) {
        ui::UsageError("--name takes at most " + std::to_string(MAROVEL_NAME_CHARS - 1) + " characters");
    }
    if (options.name) {
        if (options.name->empty()) {
            ui::UsageError("--name takes a name of at least one character");
        }
        // One word that reads the same in a device name, a volume name and a
        // shell: letters, digits and . _ -.
        for (char c : *options.name) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-')) {
                ui::UsageError("--name '" + *options.name +
                               "': a disk name is one word of letters, digits, '.', '_' and '-', such as data or "
                               "backup-2");
            }
        }
    }
    if (options.offset && *options.offset % 4096 != 0) {
        ui::UsageError("--offset must be a multiple of 4096");
    }
    if (!options.keyFile.empty() && !options.passphrase.FromTerminal()) {
        ui::UsageError("give either a key file or a passphrase, not both");
    }
}

namespace {

// The file-system reasons an image cannot be looked at that the user can
// act on, with what to do.
[[noreturn]] void FailOnImage(const std::string& image, const image::ImageFileError& error)
{
    std::string advice;
    switch (error.error) {
    case ENOENT:
        advice = "There is no such file: check the path (relative paths start from the current folder).";
        break;
    case EACCES:
    case EPERM: advice = "You may not read it: check the file's permissions, or ask its owner."; break;
    case EISDIR: advice = "Give the image file's path, not its folder's."; break;
    case ENOTDIR: advice = "A part of the path that should be a folder is a file: check the path."; break;
    case ENOTBLK: advice = "An image is a regular file or a block device: give the path of one."; break;
    default: ui::InternalFailure("cannot mount " + image + ": " + error.what());
    }
    ui::Refusal("cannot mount " + image + ": " + error.what() + "\n  " + advice);
}

// What the image itself says about how to mount it.
// The same image mounted again, where either mount writes, is refused by
// the driver; the daemon's ledger says where it is and whose it is, and
// asking first spares the passphrase's cost.
void RefuseMountedAlready(backend::Backend& client, const std::string& image, const MountSettings& settings)
{
    const std::string objectPath = host::client::ToUtf8(settings.imagePath);
    for (const protocol::MountRecord& record : client.ListMounts()) {
        if (record.image != objectPath || (record.readOnly && settings.readOnly)) {
            continue;
        }
        const std::string owner = record.ownerUid == geteuid() ? "you" : record.ownerName;
        ui::Refusal(
            image + " is mounted " + (record.readOnly ? "read-only" : "read-write") + " on " +
            ShownMountPoint(record.mountPoint) + " by " + owner + "; nothing was mounted (" +
            (record.readOnly ? "mount it read-only here too, or unmount it there first" : "unmount it there first") +
            ", see 'marovel list')");
    }
}

struct Prepared {
    uint64_t dataOffset = 0;
    uint64_t length = 0;
    std::optional<image::ImageKey> key;
    std::string kind;     // "plain", "encrypted (passphrase)", "encrypted (key file)"
    std::string warning;  // said once the disk is mounted
    // Told to the daemon for its listing: the command, not the daemon, knows
    // which secret opened which header (the image's own, or a header file).
    protocol::KeySource keySource = protocol::KeySource::Plain;
};

// A key file that is not there, or not the caller's to read, is refused as
// a missing image is; one that holds no key is a mistake in the command line.
[[noreturn]] void RefuseKeyFile(const std::string& path, const image::KeyFileError& error)
{
    if (path != "-" && access(path.c_str(), R_OK) != 0) {
        ui::Refusal(error.what());
    }
    ui::UsageError(error.what());
}

// `checkFree` refuses an image mounted already: it is called once the
// command line's own mistakes are found, before the passphrase is asked for.
Prepared Prepare(const MountOptions& options, const std::function<void()>& checkFree)
{
    Prepared prepared;
    prepared.dataOffset = options.offset.value_or(0);
    prepared.length = options.length.value_or(0);
    prepared.kind = "plain";

    std::optional<image::ImageProbe> probe;
    try {
        probe = image::ProbeImage(options.image);
    } catch (const image::ImageFileError& error) {
        // With a key or passphrase the image must be looked at first, so
        // say why it cannot be. Without one the driver, opening the file as
        // this user, reports why it cannot (with the platform's status).
        if (!options.passphrase.FromTerminal() || !options.keyFile.empty() || !options.headerFile.empty()) {
            FailOnImage(options.image, error);
        }
    }

    if (probe) {
        std::string busy = ConversionInProgress(*probe, options.image);
        if (!busy.empty()) {
            ui::Refusal("cannot mount " + options.image + ": " + busy + "; nothing was mounted");
        }
        if (options.headerFile.empty()) {
            RefuseDetachedHeader(*probe, options.image);
        }
    }
    // The header that unlocks the image: in front of its data, or in a
    // file of its own (then the image holds data only, from the header's
    // data offset on).
    std::optional<image::ImageProbe> detached;
    if (!options.headerFile.empty()) {
        if (options.offset || options.length) {
            ui::UsageError("--header-file fixes the data window: drop --offset and --length");
        }
        detached = ProbeDetachedHeader(*probe, options.image, options.headerFile);
    }
    const image::ImageProbe* header = detached ? &*detached : (probe && probe->hasHeader ? &*probe : nullptr);
    const std::string& headerName = detached ? options.headerFile : options.image;
    if (header != nullptr) {
        if (!header->Valid()) {
            ui::Refusal("the Marovel header of " + options.image + " is damaged: " + header->problem);
        }
        if (!options.keyFile.empty() && !header->headerV2) {
            ui::UsageError(options.image + " has a Marovel header: it is unlocked with its passphrase, not a key file");
        }
        if (options.offset || options.length) {
            ui::UsageError(options.image +
                           " has a Marovel header, which fixes the data window: drop --offset and "
                           "--length");
        }
        if (options.slot && (*options.slot >= image::kSlotCount || (!header->headerV2 && *options.slot != 0))) {
            ui::UsageError("--slot " + std::to_string(*options.slot) + ": " + headerName + " has slots 0 to " +
                           std::to_string(header->headerV2 ? image::kSlotCount - 1 : 0));
        }
        checkFree();
        image::SlotSecret secret;
        if (!options.keyFile.empty()) {
            secret.kind = image::SlotKind::KeyFile;
            try {
                image::ImageKey file = image::ReadKeyFile(options.keyFile, [&](int fd) {
                    ui::CheckSecretFile(fd, options.keyFile, "key file " + options.keyFile,
                                        options.passphrase.refuseReadable);
                });
                secret.bytes = image::SecretBytes(file.material().data(), file.material().size());
            } catch (const image::KeyFileError& error) {
                RefuseKeyFile(options.keyFile, error);
            }
        } else {
            secret.bytes = ui::ObtainPassphrase(options.passphrase, "Passphrase for " + options.image, false);
        }
        image::ImageKey key;
        image::UnlockResult unlocked = image::UnlockImage(*header, secret, {options.slot, std::nullopt}, &key);
        if (unlocked.status == image::UnlockStatus::Altered) {
            ui::Refusal("key slot " + std::to_string(unlocked.slot) + " of " + headerName +
                        " opens, but the header was altered since it was written; nothing was mounted");
        }
        if (unlocked.status != image::UnlockStatus::Unlocked) {
            ui::Refusal((options.keyFile.empty() ? "wrong passphrase for " : "the key file opens no key slot of ") +
                        headerName + " (or its header was altered); nothing was mounted");
        }
        prepared.key = std::move(key);
        prepared.dataOffset = header->DataOffset();
        prepared.length = header->DataLength();
        prepared.kind = options.keyFile.empty() ? "encrypted (passphrase)" : "encrypted (key file)";
        using protocol::KeySource;
        prepared.keySource = options.keyFile.empty()
                                 ? (detached ? KeySource::PassphraseHeaderFile : KeySource::PassphraseHeader)
                                 : (detached ? KeySource::KeyFileHeaderFile : KeySource::KeyFileHeader);
        if (detached) {
            prepared.kind.insert(prepared.kind.size() - 1, ", header in " + options.headerFile);
        }
        return prepared;
    }
    if (options.slot) {
        ui::UsageError(options.image + " has no Marovel header, so it has no key slots: drop --slot");
    }
    if (!options.passphrase.FromTerminal()) {
        ui::UsageError(options.image +
                       " has no Marovel header, so there is no passphrase to give; a headerless "
                       "encrypted image needs --key-file, or --header-file where its header is a file of its own");
    }
    if (!options.keyFile.empty()) {
        try {
            prepared.key = image::ReadKeyFile(options.keyFile, [&](int fd) {
                ui::CheckSecretFile(fd, options.keyFile, "key file " + options.keyFile,
                                    options.passphrase.refuseReadable);
            });
        } catch (const image::KeyFileError& error) {
            RefuseKeyFile(options.keyFile, error);
        }
        prepared.kind = "encrypted (key file)";
        prepared.keySource = protocol::KeySource::KeyFile;
    }
    checkFree();
    // Plain or under a key file, nothing checks that the bytes are what
    // the mount takes them for: a cheap look at the first block catches an
    // encrypted image mounted as plain, or under another image's key.
    // The mount goes ahead; writing then is what does the harm.
    if (image::FirstBlockLooksRandom(options.image, prepared.dataOffset, prepared.key ? &*prepared.key : nullptr)
            .value_or(false)) {
        prepared.warning = (prepared.key
                                ? "warning: the first block of " + options.image +
                                      " looks random even decrypted with " + options.keyFile +
                                      ": the key may be another image's (writing would mix the two keys' data), "
                                      "or the image was made with --no-fill and that block never written"
                                : "warning: the first block of " + options.image +
                                      " looks random, as encrypted data does: if it is a headerless encrypted "
                                      "image, unmount it and mount it with --key-file; writing to it as plain "
                                      "destroys that data");
    }
    return prepared;
}

// The new disk's size as the driver reports it; nothing when it will not say
// (the mount itself succeeded, so this only shortens the message).
std::optional<uint64_t> AskedSize(backend::Backend& client, const std::u16string& devicePath)
{
    backend::Handle handle = 0;
    if (!NT_SUCCESS(client.Open(devicePath, GENERIC_READ, &handle))) {
        return std::nullopt;
    }
    backend::ScopedHandle scoped(client, handle);
    uint64_t length = 0;
    if (!NT_SUCCESS(QueryDiskLength(client, handle, &length))) {
        return std::nullopt;
    }
    return length;
}

}  // namespace

int RunMount(backend::Backend& client, const ui::Console& console, const MountOptions& options)
{
    CheckMountOptions(options);
    MountSettings settings;
    try {
        settings.imagePath = naming::ImageObjectPath(options.image);
    } catch (const naming::PathError& error) {
        ui::UsageError(error.what());
    }
    settings.readOnly = options.readOnly || options.volume;
    Prepared prepared = Prepare(options, [&] { RefuseMountedAlready(client, options.image, settings); });
    settings.dataOffset = prepared.dataOffset;
    settings.length = prepared.length;
    settings.key = prepared.key ? &*prepared.key : nullptr;
    settings.named = options.name.has_value();
    settings.name = host::client::FromUtf8(options.name.value_or(""));
    settings.cacheMode = options.cache;
    settings.keySource = prepared.keySource;

    ControlChannel control(client);
    std::string where;
    std::string mountPoint;
    std::u16string devicePath;  // what opens the new disk
    NTSTATUS status;
    if (options.drive) {
        char letter = static_cast<char>(*options.drive >= 'a' ? *options.drive - 'a' + 'A' : *options.drive);
        where = std::string(1, letter) + ":";
        status = control.MountDrive(settings, static_cast<char16_t>(letter));
        mountPoint = where;
        devicePath = std::u16string(u"\\\\.\\") + static_cast<char16_t>(letter) + u":";
    } else {
        std::u16string name;
        status = control.MountVolume(settings, &name);
        mountPoint = host::client::ToUtf8(name);
        devicePath = name;
        if (!devicePath.empty() && devicePath.back() == u'\\') {
            devicePath.pop_back();
        }
        where = "a volume";
    }
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            remedy = options.drive ? "Drive " + where +
                                         " or the name is taken: choose another --drive or --name, or "
                                         "unmount what holds it (see 'marovel list')."
                                   : "The name is taken: choose another --name, or unmount the disk that has it.";
        } else if (status == STATUS_INVALID_PARAMETER) {
            remedy =
                "The data window must lie inside the image: check --offset and --length against the file's "
                "size.";
        } else if (status == STATUS_SHARING_VIOLATION) {
            remedy = settings.readOnly
                         ? "The image is mounted read-write already, or another program writes it: unmount it "
                           "there first (see 'marovel list')."
                         : "The image is mounted already (read-only mounts keep writers out too), or another "
                           "program has it open: unmount it first (see 'marovel list'), or mount it with "
                           "--read-only next to other read-only mounts.";
        }
        ui::FailWith("mount " + options.image + " on " + where, status, remedy);
    }

    std::string detail = std::string(settings.readOnly ? "read-only" : "read-write") + ", " + prepared.kind;
    std::optional<uint64_t> size = AskedSize(client, devicePath);
    if (size) {
        detail += ", " + ui::FormatSize(*size);
    }
    console.Note("mounted " + options.image + " on " + mountPoint + " (" + detail + ")");
    if (!prepared.warning.empty()) {
        console.Note(prepared.warning);
    }
    if (!settings.readOnly && size && *size % 4096 != 0) {
        // The disk takes writes in whole 4096-byte blocks only.
        console.Note("warning: the disk's length (" + std::to_string(*size) +
                     " bytes) is not a whole number of 4096-byte blocks: its last " + std::to_string(*size % 4096) +
                     " bytes can be read but never written");
    }
    // The mount point alone on stdout, for scripts: mp=$(marovel mount ...).
    console.out << mountPoint << "\n";
    return 0;
}

}  // namespace marovel::commands
