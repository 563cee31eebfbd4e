// The subcommands. Each works through a Backend (except those that
// touch only image files), writes results to the console's out and
// messages to its err, returns 0, and throws ui::CommandFailure to fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/backend/backend.h"
#include "cli/image/image_header.h"
#include "cli/ui/console.h"
#include "cli/ui/passphrase_source.h"

namespace marovel::commands {

// version: the driver's interface version.
int RunVersion(backend::Backend& client, const ui::Console& console, bool json);
// version when no daemon answers: this command's own version, and why the
// driver's is unknown; exits 4.
int RunVersionWithoutDaemon(const ui::Console& console, bool json, const std::string& why);

struct MountOptions {
    std::string image;
    std::optional<char> drive;  // --drive E
    bool volume = false;        // --volume
    std::optional<std::string> name;
    bool readOnly = false;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> length;
    ui::PassphraseSource passphrase;
    std::string keyFile;         // raw key for a headerless encrypted image, or for a key slot
    std::optional<size_t> slot;  // --slot N: try only this key slot
    std::string headerFile;      // --header-file: the image's detached header
    // --cache none|writeback: how the host caches the image; Default: the
    // daemon's --cache.
    protocol::CacheMode cache = protocol::CacheMode::Default;
};
int RunMount(backend::Backend& client, const ui::Console& console, const MountOptions& options);
// The mistakes a mount's options can hold by themselves; throws the usage failure.
void CheckMountOptions(const MountOptions& options);

struct UnmountOptions {
    std::string target;
    bool all = false;   // every disk the caller may unmount, newest first
    bool wait = false;  // wait for a busy volume to be released instead of refusing at once
    // How often the wait asks whether the volume is still held, 100 ms
    // apart (about 20 s in all; tests ask for fewer).
    int waitChecks = 200;
};
int RunUnmount(backend::Backend& client, const ui::Console& console, const UnmountOptions& options);

int RunList(backend::Backend& client, const ui::Console& console, bool json);

// status TARGET: one disk in full, with who holds it.
int RunStatus(backend::Backend& client, const ui::Console& console, const std::string& target, bool json);

struct ImageCreateOptions {
    std::string path;
    uint64_t size = 0;
    bool encrypt = false;
    bool fill = true;     // --no-fill: leave an encrypted image's data sparse
    std::string keyFile;  // with encrypt: a headerless image, its key written here
    ui::PassphraseSource passphrase;
    image::ScryptParameters scrypt;
};
int RunImageCreate(const ui::Console& console, const ImageCreateOptions& options);
int RunImageInfo(const ui::Console& console, const std::string& path, bool json);

// What unlocks an image for a command that changes its header: a
// passphrase (from --passphrase-fd/-file or the terminal) or a key file for
// a key-file slot; and, optionally, the one slot to try.
struct ImageUnlock {
    ui::PassphraseSource passphrase;
    std::string keyFile;
    std::optional<size_t> slot;
};

struct ImagePassphraseOptions {
    std::string path;
    ui::PassphraseSource current;
    ui::PassphraseSource replacement;
    std::optional<image::ScryptParameters> scrypt;  // new parameters, else the header's
};
int RunImagePassphrase(const ui::Console& console, const ImagePassphraseOptions& options);

struct ImageKeyAddOptions {
    std::string path;
    ImageUnlock unlock;
    ui::PassphraseSource replacement;  // --new-passphrase-fd/-file
    std::string newKeyFile;            // --new-key-file: a 32-byte key file as the slot's secret
    bool recoveryKey = false;          // --recovery-key: a random key, printed once
    image::ScryptParameters scrypt;
};
int RunImageKeyAdd(const ui::Console& console, const ImageKeyAddOptions& options);

struct ImageKeyRemoveOptions {
    std::string path;
    size_t slot = 0;
    ImageUnlock unlock;
    bool force = false;  // the unlocking secret may be the removed slot's own
};
int RunImageKeyRemove(const ui::Console& console, const ImageKeyRemoveOptions& options);
int RunImageKeyList(const ui::Console& console, const std::string& path, bool json);

// upgrade: a version-1 header becomes version 2 (its passphrase in slot 0).
int RunImageUpgrade(const ui::Console& console, const std::string& path, const ui::PassphraseSource& passphrase);

struct ImageResizeOptions {
    std::string path;
    uint64_t size = 0;
    bool fill = true;     // --no-fill: new encrypted blocks are left as they come (zeros, read as noise)
    bool shrink = false;  // --shrink: a smaller size is meant
    bool yes = false;     // --yes: the shrink is confirmed without a question
    ImageUnlock unlock;   // a header image's secret; a headerless one's --key-file (its data key)
};
int RunImageResize(const ui::Console& console, const ImageResizeOptions& options);

// reencrypt, encrypt, decrypt: the data converted in place, resumable.
struct ImageConversionOptions {
    std::string path;
    ImageUnlock unlock;                // reencrypt, decrypt; a resumed encrypt
    ui::PassphraseSource replacement;  // encrypt: the new passphrase (--new-passphrase-fd/-file)
    image::ScryptParameters scrypt;    // encrypt
    bool dropOtherSlots = false;       // reencrypt: remove the slots the secrets do not open
    // reencrypt: the secrets of further slots, so that they are sealed under the new key too.
    std::vector<std::string> morePassphraseFiles;  // --also-passphrase-file
    std::vector<std::string> moreKeyFiles;         // --also-key-file
    uint64_t chunkBytes = 0;                       // tests: the most one step moves (0: 1 MiB)
    std::string headerFile;                        // encrypt, decrypt: --header-file, a detached header
};
int RunImageReencrypt(const ui::Console& console, const ImageConversionOptions& options);
int RunImageEncrypt(const ui::Console& console, const ImageConversionOptions& options);
int RunImageDecrypt(const ui::Console& console, const ImageConversionOptions& options);

// convert: any image qemu-img reads, streamed into a new Marovel image.
struct ImageConvertOptions {
    std::string input;
    std::string output;
    std::string sourceFormat;  // --source-format; default: what qemu-img says
    bool encrypt = false;
    ui::PassphraseSource passphrase;  // the new image's passphrase
    image::ScryptParameters scrypt;
};
int RunImageConvert(const ui::Console& console, const ImageConvertOptions& options);

int RunImageHeaderBackup(const ui::Console& console, const std::string& path, const std::string& out);
struct ImageHeaderRestoreOptions {
    std::string path;
    std::string backup;
    ImageUnlock unlock;
    bool force = false;
};
int RunImageHeaderRestore(const ui::Console& console, const ImageHeaderRestoreOptions& options);

struct TransferOptions {
    std::string target;
    uint64_t offset = 0;
    std::optional<uint64_t> length;
    std::string file;  // empty or "-": standard output (read) or input (write)
};
// `second`, when given, is another connection to the same host: the read
// then keeps two requests under way, one on each.
int RunRead(backend::Backend& client, const ui::Console& console, const TransferOptions& options,
            backend::Backend* second = nullptr);
int RunWrite(backend::Backend& client, const ui::Console& console, const TransferOptions& options);

struct ExportOptions {
    std::string target;
    std::string socket;    // the daemon's, passed to the plugin
    std::string unixPath;  // --unix; default: a socket in the user's own runtime folder
    uint16_t port = 0;     // --port: TCP instead
    std::string bind;      // --bind: with --port, instead of 127.0.0.1
    bool readOnly = false;
    std::string tlsCertificates;  // --tls-certificates DIR: TLS required, clients verified against DIR's CA
    bool allowAnyone = false;     // --allow-anyone: TCP without client authentication (loopback only)
    bool force = false;           // --force: Ctrl-C ends it even while NBD clients are connected
};
// export: serves a mounted disk over NBD through nbdkit until Ctrl-C.
int RunExport(backend::Backend& client, const ui::Console& console, const ExportOptions& options);

struct OpenOptions {
    std::string image;
    std::string folder;   // DIR
    MountOptions mount;   // the Marovel disk's mount (its image is `image`)
    int partition = 0;    // --partition N; 0: the only file-system partition, or the whole disk
    std::string mkfs;     // --mkfs ext4|vfat|ntfs|exfat
    bool force = false;   // --force: --mkfs over what the disk holds
    bool fuse = false;    // --fuse: a FUSE file system (the default when not root)
    bool kernel = false;  // --kernel: the kernel's file system on a loop device (root)
    bool list = false;    // --list: show the partitions and file systems, open nothing
    std::string socket;   // the daemon's, for the plugin and the supervisor
};
// open IMAGE DIR: the image's file system at DIR, through a supervisor in
// the background; returns once DIR shows the files.
int RunOpen(backend::Backend& client, const ui::Console& console, const OpenOptions& options);

struct CloseOptions {
    std::string what;  // DIR, the image, or the Marovel disk (E:)
    bool all = false;
};
// close DIR | --all: the chain taken down in reverse; refused while busy.
int RunClose(const ui::Console& console, const CloseOptions& options);

struct DemoOptions {
    bool keep = false;  // leave the temporary folder in place
    double clockSpeedup = 1.0;
};
int RunDemo(const ui::Console& console, const DemoOptions& options);

// The CLI's own version.
extern const char* const kCliVersion;

}  // namespace marovel::commands
