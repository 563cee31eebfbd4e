// marovel mount IMAGE (--drive E | --volume) [--name N] [--read-only]
//                      [--offset O] [--length L] [passphrase or key file]
//
// The image is looked at here, with the user's own rights: a Marovel header
// means a passphrase unlocks the key, a key file means a headerless
// encrypted image, anything else is plain. Only then does the request go to
// the driver, which opens the image as the user again.
#include <optional>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/image/image_file.h"
#include "cli/image/key_file.h"
#include "cli/session/host_paths.h"
#include "cli/session/mount_ledger.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "control/marovel_public.h"
#include "host/rtl/utf16.h"

namespace marovel::commands {
namespace {

void CheckOptions(const MountOptions& options)
{
    if (options.drive.has_value() == options.volume) {
        ui::UsageError("say where to mount: --drive LETTER or --volume");
    }
    if (options.drive) {
        char c = *options.drive;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            ui::UsageError(std::string("--drive takes a letter A to Z, not '") + c + "'");
        }
    }
    if (options.name && options.name->size() >= MAROVEL_NAME_CHARS) {
        ui::UsageError("--name takes at most " + std::to_string(MAROVEL_NAME_CHARS - 1) + " characters");
    }
    if (options.name && options.name->find('\\') != std::string::npos) {
        ui::UsageError("--name cannot hold a backslash");
    }
    if (options.offset && *options.offset % 4096 != 0) {
        ui::UsageError("--offset must be a multiple of 4096");
    }
    if (!options.keyFile.empty() && !options.passphrase.FromTerminal()) {
        ui::UsageError("give either a key file or a passphrase, not both");
    }
}

// What the image itself says about how to mount it.
struct Prepared {
    uint64_t dataOffset = 0;
    uint64_t length = 0;
    std::optional<image::ImageKey> key;
    std::string kind;  // "plain", "encrypted (passphrase)", "encrypted (key file)"
};

Prepared Prepare(const MountOptions& options)
{
    Prepared prepared;
    prepared.dataOffset = options.offset.value_or(0);
    prepared.length = options.length.value_or(0);
    prepared.kind = "plain";

    std::optional<image::ImageProbe> probe;
    try {
        probe = image::ProbeImage(options.image);
    } catch (const image::ImageFileError&) {
        // The driver, opening the file as this user, reports why it cannot
        // (with the platform's status); nothing here to decide on.
    }

    if (probe && probe->hasHeader) {
        if (!probe->header) {
            ui::Refusal("the Marovel header of " + options.image + " is damaged: " + probe->problem);
        }
        if (!options.keyFile.empty()) {
            ui::UsageError(options.image + " has a Marovel header: it is unlocked with its passphrase, not a key file");
        }
        if (options.offset || options.length) {
            ui::UsageError(options.image + " has a Marovel header, which fixes the data window: drop --offset and "
                                           "--length");
        }
        image::SecretBytes passphrase =
            ui::ObtainPassphrase(options.passphrase, "Passphrase for " + options.image, false);
        image::ImageKey key;
        if (image::UnwrapKey(*probe->header, passphrase, &key) != image::UnwrapResult::Unlocked) {
            ui::Refusal("wrong passphrase for " + options.image + " (or its header was altered); nothing was mounted");
        }
        prepared.key = std::move(key);
        prepared.dataOffset = probe->header->dataOffset;
        prepared.length = probe->header->dataLength;
        prepared.kind = "encrypted (passphrase)";
        return prepared;
    }
    if (!options.passphrase.FromTerminal()) {
        ui::UsageError(options.image + " has no Marovel header, so there is no passphrase to give; a headerless "
                                       "encrypted image needs --key-file");
    }
    if (!options.keyFile.empty()) {
        try {
            prepared.key = image::ReadKeyFile(options.keyFile);
        } catch (const image::KeyFileError& error) {
            ui::UsageError(error.what());
        }
        prepared.kind = "encrypted (key file)";
    }
    return prepared;
}

}  // namespace

int RunMount(client::DeviceClient& client, const ui::Console& console, const MountOptions& options)
{
    CheckOptions(options);
    MountSettings settings;
    try {
        settings.imagePath = session::ImageObjectPath(options.image);
    } catch (const session::PathError& error) {
        ui::UsageError(error.what());
    }
    Prepared prepared = Prepare(options);
    settings.readOnly = options.readOnly || options.volume;
    settings.dataOffset = prepared.dataOffset;
    settings.length = prepared.length;
    settings.key = prepared.key ? &*prepared.key : nullptr;
    settings.named = options.name.has_value();
    settings.name = host::FromUtf8(options.name.value_or(""));

    ControlChannel control(client);
    std::string where;
    std::string mountPoint;
    NTSTATUS status;
    if (options.drive) {
        char letter = static_cast<char>(*options.drive >= 'a' ? *options.drive - 'a' + 'A' : *options.drive);
        where = std::string(1, letter) + ":";
        status = control.MountDrive(settings, static_cast<char16_t>(letter));
        mountPoint = where;
    } else {
        std::u16string name;
        status = control.MountVolume(settings, &name);
        mountPoint = host::ToUtf8(name);
        where = "a volume";
    }
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            remedy = options.drive ? "Drive " + where + " or the name is taken: choose another --drive or --name, or "
                                                        "unmount what holds it (see 'marovel list')."
                                   : "The name is taken: choose another --name, or unmount the disk that has it.";
        } else if (status == STATUS_INVALID_PARAMETER) {
            remedy = "The data window must lie inside the image: check --offset and --length against the file's "
                     "size.";
        }
        ui::FailWith("mount " + options.image + " on " + where, status, remedy);
    }

    std::string detail = std::string(settings.readOnly ? "read-only" : "read-write") + ", " + prepared.kind;
    if (auto size = session::DiskSizeOf(settings.imagePath, settings.dataOffset, settings.length)) {
        detail += ", " + ui::FormatSize(*size);
    }
    console.Note("mounted " + options.image + " on " + mountPoint + " (" + detail + ")");
    // The mount point alone on stdout, for scripts: mp=$(marovel mount ...).
    console.out << mountPoint << "\n";
    return 0;
}

}  // namespace marovel::commands
