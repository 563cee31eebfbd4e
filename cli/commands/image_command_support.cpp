// Shared by the image commands (see image_command_support.h).
#include "cli/commands/image_command_support.h"

#include <cerrno>
#include <ctime>

#include <sys/stat.h>

#include "cli/image/conversion_journal.h"
#include "cli/image/key_file.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/secret_file_check.h"
#include "cli/ui/size_text.h"

namespace marovel::commands {
namespace {

// Rounds up to the smallest power of two that reaches n: 16384 gives 2^14, 16385 gives 2^15, and
// both 0 and 1 give 2^0. n must not exceed 2^63, since the shift count would otherwise reach 64.
std::string Log2(uint64_t n)
{
    int bits = 0;
    while ((uint64_t{1} << bits) < n) {
        ++bits;
    }
    return "2^" + std::to_string(bits);
}

}  // namespace

std::string DescribeScrypt(const image::ScryptParameters& parameters)
{
    // scrypt's large working array takes 128 * r * N bytes: with N=32768 and r=8 that is 33554432
    // bytes, or 32 MiB. p is left out of the product because its passes can run one after another
    // in the same memory.
    return "scrypt N=" + Log2(parameters.n) + " r=" + std::to_string(parameters.r) +
           " p=" + std::to_string(parameters.p) + " (" + ui::FormatSize(128 * parameters.r * parameters.n) +
           " of memory)";
}

// Takes seconds since the Unix epoch, so 0 gives "1970-01-01 00:00:00 UTC".
std::string FormatUtc(uint64_t seconds)
{
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The "?" is what the caller gets when gmtime_r cannot express the time. The usual text is 23
    // characters, and even a ten-digit year makes only 29, so strftime has room for the
    // terminator.
    char text[32] = "?";
    if (gmtime_r(&when, &parts) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

// Sorts by errno alone: EEXIST ends as a refusal, EIO as an internal failure. Being noreturn, it
// lets ProbeOrFail end in a catch block without a return value.
[[noreturn]] void FailOnFile(const image::ImageFileError& error)
{
    // A file the user named that cannot be made or opened is a refusal by
    // the host (exists, permissions, space); anything else is ours.
    if (error.error == EEXIST || error.error == EACCES || error.error == EPERM || error.error == ENOENT ||
        error.error == ENOSPC || error.error == EISDIR || error.error == EROFS || error.error == EFBIG ||
        error.error == EINVAL || error.error == ENOTDIR || error.error == ELOOP || error.error == ENAMETOOLONG ||
        error.error == ENOTBLK) {
        ui::Refusal(error.what());
    }
    ui::InternalFailure(error.what());
}

// An image without a header is no failure here: the probe comes back with hasHeader false, and the
// caller decides what that means.
image::ImageProbe ProbeOrFail(const std::string& path)
{
    try {
        return image::ProbeImage(path);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
}

// purpose finishes the sentence begun with "has no Marovel header, ", so callers pass a clause and
// not a full message.
void RequireHeader(const image::ImageProbe& probe, const std::string& path, const std::string& purpose)
{
    if (!probe.hasHeader) {
        ui::Refusal(path + " has no Marovel header, " + purpose);
    }
    if (!probe.Valid()) {
        std::string note = image::UnfinishedHeaderChangeNote(path);
        ui::Refusal("the Marovel header of " + path + " is damaged: " + probe.problem +
                    (note.empty() ? "" : "\n  " + note));
    }
    // Comes last, so the conversion state is taken from a header already found valid.
    RequireNoConversion(probe, path);
}

// Returns an empty string when nothing is unfinished. Otherwise the text has no closing
// punctuation, because RequireNoConversion appends "; nothing was changed" to it.
std::string ConversionInProgress(const image::ImageProbe& probe, const std::string& path)
{
    uint32_t state = probe.State();
    std::string headerFile;
    if (state == 0) {
        struct stat status {};
        // A plain image whose encryption began: its journal is there before
        // its header is. A headerless image whose detached header is being
        // written or removed has only its journal to say so.
        if (!probe.hasHeader && lstat(image::JournalPath(path).c_str(), &status) == 0) {
            // Set before the journal is read, so it stands when ReadJournal yields no plan or
            // throws; headerFile then stays empty and the advice omits --header-file.
            state = static_cast<uint32_t>(image::Conversion::Encrypt);
            try {
                std::optional<image::ConversionPlan> plan = image::ReadJournal(path);
                if (plan) {
                    state = static_cast<uint32_t>(plan->operation);
                    headerFile = plan->headerFile;
                }
            } catch (const image::ImageFileError&) {
                // Named as an encryption; the resume reports the damage.
            }
        } else {
            // Also reached by an image whose header records no conversion: its journal path is not
            // looked at.
            return {};
        }
    }
    const std::string name = image::ConversionName(static_cast<image::Conversion>(state));
    return "an 'image " + name + "' of " + path + " was cut off and is not finished; resume it with 'marovel image " +
           name + " " + path + (headerFile.empty() ? "" : " --header-file " + headerFile) + "'";
}

// Lets through images with no header or a version-1 header, as only headerV2 can be detached.
void RefuseDetachedHeader(const image::ImageProbe& probe, const std::string& path)
{
    if (probe.headerV2 && probe.headerV2->Detached()) {
        ui::Refusal(path +
                    " is a detached header, which holds no data: give the image it belongs to, with "
                    "--header-file " +
                    path + " (nothing was changed)");
    }
}

// Returns the probe of headerFile, not of the image, once the two are known to fit together: the
// image must be headerless and the header detached, valid and idle.
image::ImageProbe ProbeDetachedHeader(const image::ImageProbe& imageProbe, const std::string& path,
                                      const std::string& headerFile)
{
    if (imageProbe.hasHeader) {
        ui::Refusal(path + " has a Marovel header of its own: drop --header-file (nothing was changed)");
    }
    // Done before headerFile is opened, so a cut-off conversion is reported with its resume
    // command and not as a fault of the header file.
    RequireNoConversion(imageProbe, path);
    image::ImageProbe header = ProbeOrFail(headerFile);
    if (!header.hasHeader) {
        ui::Refusal(headerFile + " has no Marovel header, so it is not a header file (nothing was changed)");
    }
    if (!header.Valid()) {
        ui::Refusal("the Marovel header in " + headerFile + " is damaged: " + header.problem);
    }
    if (!header.headerV2 || !header.headerV2->Detached()) {
        ui::Refusal(headerFile +
                    " is an image with its header in front of its data, not a detached header: give it "
                    "as the image, without --header-file (nothing was changed)");
    }
    // Worded here and not through RequireNoConversion, which given headerFile would name it as the
    // image to resume.
    if (header.State() != 0) {
        ui::Refusal(headerFile + " records an 'image encrypt' or 'image decrypt' of " + path +
                    " that was cut off; resume it with the same command (nothing was changed)");
    }
    return header;
}

void RequireNoConversion(const image::ImageProbe& probe, const std::string& path)
{
    std::string busy = ConversionInProgress(probe, path);
    if (!busy.empty()) {
        ui::Refusal(busy + "; nothing was changed");
    }
}

image::SlotSecret ObtainSecret(const ImageUnlock& unlock, const std::string& prompt)
{
    image::SlotSecret secret;
    if (unlock.keyFile.empty()) {
        secret.bytes = ui::ObtainPassphrase(unlock.passphrase, prompt, false);
        return secret;
    }
    // A key file is accepted only while the passphrase source is still the terminal; any other
    // source means the user gave both.
    if (!unlock.passphrase.FromTerminal()) {
        ui::UsageError("give either a key file or a passphrase, not both");
    }
    secret.kind = image::SlotKind::KeyFile;
    try {
        // The check works on the open descriptor, not the path, so it judges the file actually
        // opened even if the name is changed meanwhile.
        image::ImageKey file = image::ReadKeyFile(unlock.keyFile, [&](int fd) {
            ui::CheckSecretFile(fd, unlock.keyFile, "key file " + unlock.keyFile, unlock.passphrase.refuseReadable);
        });
        secret.bytes = image::SecretBytes(file.material().data(), file.material().size());
    } catch (const image::KeyFileError& error) {
        ui::UsageError(error.what());
    }
    return secret;
}

Unlocked UnlockOrFail(const image::ImageProbe& probe, const std::string& path, const ImageUnlock& unlock,
                      std::optional<size_t> excluded)
{
    // A version-1 header counts as having the single slot 0, so --slot 1 is refused for it. This
    // and the next check run before ObtainSecret, so an impossible request never prompts for a
    // passphrase.
    if (unlock.slot && *unlock.slot >= (probe.headerV2 ? image::kSlotCount : 1)) {
        ui::UsageError("--slot " + std::to_string(*unlock.slot) + ": " + path + " has slots 0 to " +
                       std::to_string(probe.headerV2 ? image::kSlotCount - 1 : 0));
    }
    if (!unlock.keyFile.empty() && !probe.headerV2) {
        ui::UsageError(path + " has a version-1 header, which only a passphrase opens");
    }
    image::SlotSecret secret = ObtainSecret(unlock, "Passphrase for " + path);
    Unlocked unlocked;
    image::UnlockResult result = image::UnlockImage(probe, secret, {unlock.slot, excluded}, &unlocked.key);
    // Kept apart from the failure below: the secret did open a slot, so calling it wrong would
    // mislead the user.
    if (result.status == image::UnlockStatus::Altered) {
        ui::Refusal("key slot " + std::to_string(result.slot) + " of " + path +
                    " opens, but the header was altered since it was written; nothing was changed");
    }
    if (result.status != image::UnlockStatus::Unlocked) {
        std::string what = unlock.keyFile.empty() ? "wrong passphrase for " + path
                                                  : "the key file opens no key slot of " + path;
        // Tells the user that the secret may well be right, but for the slot the caller ruled out.
        if (excluded) {
            what += " in any slot but " + std::to_string(*excluded);
        }
        ui::Refusal(what + " (or its header was altered); nothing was changed");
    }
    unlocked.slot = result.slot;
    return unlocked;
}

}  // namespace marovel::commands
