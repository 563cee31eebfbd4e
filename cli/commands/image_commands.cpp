// marovel image create | info | passphrase: the image files themselves, on
// the host, with the user's own rights. No daemon is involved.
#include <cerrno>
#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/image/image_file.h"
#include "cli/image/interrupt_cleanup.h"
#include "cli/image/key_file.h"
#include "cli/ui/json_output.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"
#include "cli/ui/exit_codes.h"

namespace marovel::commands {
namespace {

// Creates image files, describes them and changes their passphrase, working on the host's file
// system alone. Creation settles every option first, then obtains the key and its passphrase or
// key file, and writes the image last. The other two commands start from a probe of the file and
// branch on whether it has a header and whether that header could be parsed. Failures from the
// image layer arrive as exceptions and end in one shared function, which sorts them into refusals
// and internal errors.
std::string Log2(uint64_t n)
{
    int bits = 0;
    // Rounds up to the next power of two, so 16384 gives 2^14 exactly but 16385 would give 2^15; 0
    // and 1 both give 2^0.
    while ((uint64_t{1} << bits) < n) {
        ++bits;
    }
    return "2^" + std::to_string(bits);
}

std::string DescribeScrypt(const image::ScryptParameters& parameters)
{
    // The memory figure is 128 * r * N bytes: r=8 with N=16384 gives 16 MiB. p does not enter into
    // it.
    return "scrypt N=" + Log2(parameters.n) + " r=" + std::to_string(parameters.r) +
           " p=" + std::to_string(parameters.p) + " (" + ui::FormatSize(128 * parameters.r * parameters.n) +
           " of memory)";
}

// Callers rely on this not returning: after a failed probe they would otherwise go on with an
// empty result.
[[noreturn]] void FailOnFile(const image::ImageFileError& error)
{
    // A file the user named that cannot be made or opened is a refusal by
    // the host (exists, permissions, space); anything else is ours.
    if (error.error == EEXIST || error.error == EACCES || error.error == EPERM || error.error == ENOENT ||
        error.error == ENOSPC || error.error == EISDIR || error.error == EROFS || error.error == EFBIG ||
        error.error == EINVAL || error.error == ENOTDIR || error.error == ELOOP || error.error == ENAMETOOLONG) {
        ui::Refusal(error.what());
    }
    ui::InternalFailure(error.what());
}

}  // namespace

// Nothing is written until all option checks have passed, which is why their messages can promise
// that nothing was created.
int RunImageCreate(const ui::Console& console, const ImageCreateOptions& options)
{
    // The cipher works on whole 4096-byte blocks, and plain images follow the same rule. 64M
    // passes as 16384 blocks; 6000 is turned down because 1904 bytes are left over.
    if (options.size == 0 || options.size % 4096 != 0) {
        ui::UsageError("--size must be a positive multiple of 4096 bytes (for example 64M or 1G)");
    }
    // A passphrase or key means the user wants encryption; making a plain
    // image of it would be a silent surprise.
    if (!options.keyFile.empty() && !options.encrypt) {
        ui::UsageError("--key-file goes with --encrypt; nothing was created");
    }
    // FromTerminal() being false means that a passphrase source was named on the command line, so
    // it serves here as the test for "a passphrase option was given".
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
    // Checked for plain and key-file images too, although only a passphrase image uses the
    // parameters.
    std::string problem = image::CheckScryptParameters(options.scrypt);
    if (!problem.empty()) {
        ui::UsageError(problem);
    }

    image::CreateImageOptions create;
    create.path = options.path;
    create.size = options.size;
    create.scrypt = options.scrypt;
    create.fill = options.fill;
    // The create options hold plain pointers to this key and to the passphrase below, so both are
    // declared at function level to outlive the CreateImage call.
    std::optional<image::ImageKey> key;
    std::optional<image::RemoveOnInterrupt> keyFileGuard;
    image::SecretBytes passphrase;
    std::string kind = "plain";
    if (options.encrypt) {
        // The data key is random for both encrypted kinds. A passphrase only wraps it, which is
        // what lets the passphrase change later without touching the data.
        key = image::ImageKey::Random();
        create.key = &*key;
        if (options.keyFile.empty()) {
            passphrase = ui::ObtainPassphrase(options.passphrase, "New passphrase for " + options.path, true, false,
                                              "no image was created");
            create.kind = image::ImageKind::Passphrase;
            create.passphrase = &passphrase;
            kind = "encrypted, AES-128-CBC per 4096-byte block; key wrapped with " + DescribeScrypt(options.scrypt) +
                   " and AES-256-GCM; data at offset 4096";
        } else {
            create.kind = image::ImageKind::RawKey;
            kind = "encrypted, AES-128-CBC per 4096-byte block, no header; key in " + options.keyFile;
            try {
                // The key file is written before the image, so a failure here stops the command
                // before there is an image that nobody could open.
                image::WriteKeyFile(options.keyFile, *key);
            } catch (const image::KeyFileError& error) {
                ui::Refusal(error.what());
            }
            // A key without its image is of no use: it goes if the image does.
            keyFileGuard.emplace(options.keyFile);
        }
    }

    // Only an encrypted, filled image has its whole size written out; otherwise the bar gets a
    // total of 0.
    const bool filling = options.encrypt && options.fill;
    ui::ProgressBar progress(console, "writing encrypted zeros", filling ? options.size : 0);
    create.progress = [&progress](uint64_t done, uint64_t) { progress.Update(done); };
    create.syncing = [&progress] { progress.Syncing(); };
    try {
        image::CreateImage(create);
    } catch (const image::ImageFileError& error) {
        // The bar is ended first, so that the error text does not land on its line.
        progress.Finish();
        // The guard above is for interrupts; an ordinary failure removes the key file here.
        // WriteKeyFile has succeeded by this point, so the file holds the key of this run.
        if (create.kind == image::ImageKind::RawKey) {
            std::remove(options.keyFile.c_str());
        }
        FailOnFile(error);
    }
    progress.Finish();
    // A block that was never written holds no ciphertext, yet it is still decrypted on reading, so
    // it comes out as noise and not as zeros.
    if (options.encrypt && !options.fill) {
        kind += "; not filled: blocks not yet written read as random bytes";
    }
    console.out << "created " << options.path << ": " << ui::FormatSize(options.size) << ", " << kind << "\n";
    return 0;
}

// A damaged header is reported in both forms, but the exit differs: JSON carries a "problem" field
// and returns 0, while the text form ends in a refusal.
int RunImageInfo(const ui::Console& console, const std::string& path, bool json)
{
    image::ImageProbe probe;
    try {
        probe = image::ProbeImage(path);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    // Only public fields: never the wrapped key, the tag or anything derived.
    if (json) {
        // Without a header there is no "encrypted" field, since a plain image and a headerless
        // encrypted one cannot be told apart from the file.
        ui::Json info{{"path", path}, {"fileSize", probe.fileSize}, {"header", probe.hasHeader}};
        if (probe.header) {
            const image::ImageHeader& h = *probe.header;
            info["version"] = h.version;
            info["encrypted"] = true;
            info["dataOffset"] = h.dataOffset;
            // Given as stored: 0 means up to the end of the file. Only the text form works out the
            // actual length.
            info["dataLength"] = h.dataLength;
            info["cipher"] = "aes-128-cbc-per-4096-block";
            info["kdf"] = ui::Json{{"name", "scrypt"}, {"n", h.scrypt.n}, {"r", h.scrypt.r}, {"p", h.scrypt.p}};
            info["keyWrap"] = "aes-256-gcm";
        } else if (probe.hasHeader) {
            info["problem"] = probe.problem;
        }
        console.out << ui::JsonText(info) << "\n";
        return 0;
    }
    console.out << path << "\n  file size:    " << ui::FormatSize(probe.fileSize) << " (" << probe.fileSize
                << " bytes)\n";
    if (!probe.hasHeader) {
        console.out << "  header:       none: a plain image, or a headerless encrypted image whose key is in a key "
                       "file\n";
        return 0;
    }
    if (!probe.header) {
        console.out << "  header:       damaged: " << probe.problem << "\n";
        ui::Refusal("the Marovel header of " + path + " cannot be used: " + probe.problem);
    }
    const image::ImageHeader& h = *probe.header;
    // With a stored length of 0, a file of 1052672 bytes and data at 4096 give 1048576 bytes, or 1
    // MiB. The comparison keeps the unsigned subtraction from wrapping when the file ends before
    // its data offset.
    uint64_t length = h.dataLength != 0 ? h.dataLength
                                        : (probe.fileSize > h.dataOffset ? probe.fileSize - h.dataOffset : 0);
    console.out << "  header:       Marovel image header, format version " << h.version << "\n"
                << "  data:         offset " << h.dataOffset << ", length " << ui::FormatSize(length)
                << (h.dataLength == 0 ? " (to the end of the file)" : "") << "\n"
                << "  cipher:       AES-128-CBC per 4096-byte block, IV from the block offset and a seed\n"
                << "  passphrase:   " << DescribeScrypt(h.scrypt) << ", 32-byte salt\n"
                << "  key wrap:     AES-256-GCM over the 16-byte key and 16-byte IV seed (authenticated)\n";
    return 0;
}

// Unwraps the data key with the current passphrase and wraps the same key with the new one. Only
// the header is rewritten, as the last step, so every earlier failure leaves the file as it was.
int RunImagePassphrase(const ui::Console& console, const ImagePassphraseOptions& options)
{
    image::ImageProbe probe;
    try {
        probe = image::ProbeImage(options.path);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    if (!probe.hasHeader) {
        ui::Refusal(options.path + " has no Marovel header, so it has no passphrase to change");
    }
    if (!probe.header) {
        ui::Refusal("the Marovel header of " + options.path + " is damaged: " + probe.problem);
    }
    // Without new scrypt options the header's own parameters carry over, and they go through the
    // same check.
    image::ScryptParameters parameters = options.scrypt.value_or(probe.header->scrypt);
    std::string problem = image::CheckScryptParameters(parameters);
    if (!problem.empty()) {
        ui::UsageError(problem);
    }
    image::SecretBytes current = ui::ObtainPassphrase(options.current, "Current passphrase for " + options.path, false);
    image::ImageKey key;
    // Unlocking uses the parameters in the old header, not the new ones, and comes before the new
    // passphrase is asked for.
    if (image::UnwrapKey(*probe.header, current, &key) != image::UnwrapResult::Unlocked) {
        ui::Refusal("wrong passphrase for " + options.path + " (or its header was altered); nothing was changed");
    }
    image::SecretBytes replacement = ui::ObtainPassphrase(options.replacement, "New passphrase for " + options.path,
                                                          true);
    image::ImageHeader next = image::Rewrap(*probe.header, key, replacement, parameters);
    try {
        image::RewriteHeader(options.path, next);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    console.out << "changed the passphrase of " << options.path << " (" << DescribeScrypt(parameters)
                << "); the data was not re-encrypted\n";
    return 0;
}

}  // namespace marovel::commands
