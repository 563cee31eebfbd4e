// marovel image resize FILE --size S: grows an image (plain: the file is
// extended, sparse; encrypted: the new blocks are encrypted zeros unless
// --no-fill) or, with --shrink and a confirmation, shrinks it while nobody
// has it open. The header's data length follows; a mounted disk keeps the
// size it was mounted with until it is mounted again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/block_cipher.h"
#include "cli/image/key_file.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/secret_file_check.h"
#include "cli/ui/size_text.h"

namespace marovel::commands {
namespace {

// Changes how much data an image holds. The run settles the current data length from the header or
// the file size, checks that the flags match the direction, then gets the key, and only after that
// opens and locks the file. Growing extends the file, fills the new blocks and writes the header
// last, while shrinking writes the header first and cuts the file afterwards. Whether a key was
// obtained decides both the filling and the closing message.
constexpr size_t kChunk = 1 << 20;

// Asks on the terminal; without one the shrink needs --yes.
void ConfirmShrink(const std::string& path, uint64_t from, uint64_t to)
{
    // The terminal is opened directly, so input piped to the command cannot answer the question.
    // O_NOCTTY keeps the open from making it the controlling terminal.
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        ui::UsageError("shrinking " + path + " loses the data past the new end: confirm on a terminal, or add --yes");
    }
    std::string question = "Shrink " + path + " from " + ui::FormatSize(from) + " to " + ui::FormatSize(to) +
                           ", losing everything past " + ui::FormatSize(to) + "? Type yes: ";
    ssize_t ignored = write(tty, question.data(), question.size());
    (void)ignored;
    std::string answer;
    char c = 0;
    // Read byte by byte to stop right at the newline. End of input or a read error ends the loop
    // too, and what was typed so far is then judged.
    while (read(tty, &c, 1) == 1 && c != '\n') {
        answer += c;
    }
    close(tty);
    // Only the exact word passes: "y", "YES" or an empty line refuses.
    if (answer != "yes") {
        ui::Refusal("not confirmed; " + path + " was not changed");
    }
}

// from and to are positions in the data, not in the file; dataOffset is added only for the write.
// With dataOffset at 1 MiB and from at 64 MiB, the cipher is given 64 MiB while the bytes land at
// 65 MiB.
void FillEncryptedZeros(const ui::Console& console, image::OpenedImage& file, const image::ImageKey& key,
                        uint64_t dataOffset, uint64_t from, uint64_t to)
{
    image::BlockCipher cipher(key.aesKey(), key.ivSeed());
    std::vector<uint8_t> chunk(kChunk);
    ui::ProgressBar progress(console, "writing encrypted zeros", to - from);
    for (uint64_t done = from; done < to;) {
        // The last piece may be shorter: growing by 2.5 MiB writes 1 MiB, 1 MiB and 512 KiB.
        size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, to - done));
        // The buffer still holds the previous round's ciphertext, so it must be zeroed again
        // before each encryption.
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length), 0);
        cipher.Encrypt(done, std::span<uint8_t>(chunk.data(), length));
        file.Write(dataOffset + done, std::span<const uint8_t>(chunk.data(), length));
        done += length;
        progress.Update(done - from);
    }
    progress.Syncing();
    // The new blocks are synced before the caller goes on to write a header that counts them.
    file.Sync();
    progress.Finish();
}

}  // namespace

int RunImageResize(const ui::Console& console, const ImageResizeOptions& options)
{
    // The size counts data only, without the header in front: 8192 passes, 6000 does not.
    if (options.size == 0 || options.size % 4096 != 0) {
        ui::UsageError("--size must be a positive multiple of 4096 bytes (for example 64M or 1G)");
    }
    image::ImageProbe probe = ProbeOrFail(options.path);
    // A damaged header must stop here, because further down an invalid probe is taken for a
    // headerless image whose data starts at 0.
    if (probe.hasHeader && !probe.Valid()) {
        RequireHeader(probe, options.path, "");
    }
    RequireNoConversion(probe, options.path);
    RefuseDetachedHeader(probe, options.path);
    const bool header = probe.Valid();
    const uint64_t dataOffset = header ? probe.DataOffset() : 0;
    // A recorded length of 0 means the data runs to the end of the file: a 65 MiB file with data
    // from 1 MiB on holds 64 MiB. A file no longer than the offset counts as 0, which keeps the
    // unsigned subtraction from wrapping.
    uint64_t current = header && probe.DataLength() != 0
                           ? probe.DataLength()
                           : (probe.fileSize > dataOffset ? probe.fileSize - dataOffset : 0);
    // Decided before the key is asked for, so a size that already matches costs no passphrase.
    if (options.size == current) {
        console.out << options.path << " is already " << ui::FormatSize(current) << "; nothing was changed\n";
        return 0;
    }
    const bool shrinking = options.size < current;
    if (shrinking && !options.shrink) {
        ui::UsageError("--size " + ui::FormatSize(options.size) + " is smaller than " + options.path + " (" +
                       ui::FormatSize(current) + "): add --shrink to lose the data past the new end");
    }
    if (!shrinking && options.shrink) {
        ui::UsageError("--shrink with a larger size: drop --shrink to grow " + options.path);
    }

    // The key: a header's slot, or a headerless image's key file.
    std::optional<image::ImageKey> key;
    image::SecretBytes v1Passphrase;  // a version-1 header is sealed again under it
    // This member is set for version-1 headers; version 2 takes the next branch.
    if (probe.header) {
        if (!options.unlock.keyFile.empty()) {
            ui::UsageError(options.path + " has a version-1 header, which only a passphrase opens");
        }
        v1Passphrase = ui::ObtainPassphrase(options.unlock.passphrase, "Passphrase for " + options.path, false);
        key.emplace();
        if (image::UnwrapKey(*probe.header, v1Passphrase, &*key) != image::UnwrapResult::Unlocked) {
            ui::Refusal("wrong passphrase for " + options.path + " (or its header was altered); nothing was changed");
        }
    } else if (header) {
        key = std::move(UnlockOrFail(probe, options.path, options.unlock).key);
    } else if (!options.unlock.keyFile.empty()) {
        try {
            key = image::ReadKeyFile(options.unlock.keyFile, [&](int fd) {
                ui::CheckSecretFile(fd, options.unlock.keyFile, "key file " + options.unlock.keyFile,
                                    options.unlock.passphrase.refuseReadable);
            });
        } catch (const image::KeyFileError& error) {
            ui::UsageError(error.what());
        }
    } else if (!options.unlock.passphrase.FromTerminal()) {
        ui::UsageError(options.path + " has no Marovel header, so there is no passphrase to give");
    }
    if (!key && !options.fill) {
        ui::UsageError("--no-fill is for encrypted images: a plain image always grows by zeros (sparse)");
    }

    try {
        image::OpenedImage file(options.path);
        // Failing to get the lock stops a shrink only. Growing goes on, and the result is kept for
        // the note at the end.
        const bool alone = file.TryLockExclusive();
        if (shrinking && !alone) {
            ui::Refusal(options.path +
                        " is mounted or open in another program; unmount it before shrinking it. "
                        "Nothing was changed");
        }
        if (shrinking && !options.yes) {
            ConfirmShrink(options.path, current, options.size);
        }
        auto writeHeader = [&] {
            if (!header || probe.DataLength() == 0) {
                return;  // no header, or one whose data runs to the end of the file
            }
            // The length has to be set before the MAC is computed, since the MAC is taken over the
            // changed header. The key is present here because every image with a valid header was
            // unlocked above.
            if (probe.headerV2) {
                image::HeaderV2 next = *probe.headerV2;
                next.dataLength = options.size;
                next.mac = image::ComputeHeaderMac(next, *key);
                image::ReplaceHeaderArea(options.path, image::SerializeHeaderV2(next));
            } else {
                // A version-1 tag covers the data length: seal again.
                image::ImageHeader next = probe.header.value();
                next.dataLength = options.size;
                next = image::Rewrap(next, *key, v1Passphrase, next.scrypt);
                image::ReplaceHeaderArea(options.path, image::SerializeHeader(next));
            }
        };
        if (shrinking) {
            // The header first: a crash in between leaves a shorter disk in
            // a longer file, never a header past the end.
            writeHeader();
            file.Truncate(dataOffset + options.size);
            file.Sync();
        } else {
            // The file is lengthened before the header changes, so the header never promises data
            // past the end. A crash before writeHeader leaves a recorded length at its old value.
            file.Truncate(dataOffset + options.size);
            if (key && options.fill) {
                FillEncryptedZeros(console, file, *key, dataOffset, current, options.size);
            } else {
                file.Sync();
            }
            writeHeader();
        }
        console.out << (shrinking ? "shrank " : "grew ") << options.path << " from " << ui::FormatSize(current)
                    << " to " << ui::FormatSize(options.size)
                    << (key && !options.fill ? "; the new blocks were not filled and read as random bytes" : "")
                    << "\n";
        // Reached without the lock only after growing, as a shrink was refused above.
        if (!alone) {
            console.err << "marovel: note: " << options.path
                        << " is mounted (or open in another program): a mounted disk keeps the size it was mounted "
                           "with until it is mounted again\n";
        }
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    return 0;
}

}  // namespace marovel::commands
