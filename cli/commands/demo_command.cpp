// marovel demo: the main job on the embedded default. A host with the driver
// runs inside this process (no daemon); the demo drives it with the same
// subcommands a user types, through the in-process client, and prints what
// each step did and how long it took.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "cli/backend/in_process_backend.h"
#include "cli/commands/commands.h"
#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "cli/image/key_wrap.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/size_text.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

// The demo's passphrase: a fixed value so the demo runs unattended. Only the
// demo uses it; real images get theirs from the user.
constexpr const char* kDemoPassphrase = "correct horse battery staple";
// Ends in "drive " because MakePayload appends the drive name and a space: with M: the full
// message is 60 characters.
constexpr const char* kMessage = "Hello from Marovel! This block was written through drive ";
// The shift is done in 32-bit unsigned arithmetic before it is widened: 16u << 20 is 16777216, but
// 4096u << 20 would wrap to 0. The payload below must stay no larger than the disk made from this
// size.
constexpr uint64_t kImageSize = 16u << 20;
constexpr uint64_t kPayloadSize = 1u << 20;

using Clock = std::chrono::steady_clock;

// Prints one numbered step, what it said, and its time.
class Narrator {
public:
    // Keeps a reference, so the console must outlive the narrator. The clock for TotalSeconds
    // starts here, before the working folder is made.
    explicit Narrator(const ui::Console& console) : console_(console), begin_(Clock::now()) {}

    // Runs `body` with a console whose output is indented under the step.
    template <typename Body>
    void Step(const std::string& title, Body&& body)
    {
        // Flushed before the body runs, so a slow step shows its title while the user waits. The
        // count goes up first, which makes the first step [1].
        console_.out << "\n[" << ++count_ << "] " << title << "\n" << std::flush;
        // Results and messages in one stream, in the order they came.
        std::ostringstream said;
        // Both streams write to one buffer, so nothing the body prints reaches the real console
        // until the body ends.
        ui::Console captured{said, said, false};
        auto start = Clock::now();
        try {
            body(captured);
        } catch (...) {
            // A failing step still shows what it said before the error; without this the buffered
            // text would be lost with the exception. The timing line is left out for such a step.
            Flush(said.str());
            throw;
        }
        // Measured before the text is flushed, so a slow terminal does not count as time spent in
        // the step.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        Flush(said.str());
        char timing[48];
        std::snprintf(timing, sizeof(timing), "      (%.1f ms)\n", ms);
        console_.out << timing << std::flush;
    }

    // Goes straight to the real console, past the capture in Step. A line written from inside a
    // step's body therefore appears above all the captured output of that step.
    void Line(const std::string& text) const { console_.out << "      " << text << "\n"; }

    double TotalSeconds() const { return std::chrono::duration<double>(Clock::now() - begin_).count(); }

private:
    // Splits the captured text into lines to indent each one. Empty text prints nothing, and a
    // final newline does not produce an extra blank line.
    void Flush(const std::string& text) const
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // The messages of the subcommands begin with "marovel: ".
            if (line.rfind("marovel: ", 0) == 0) {
                // 9 is the length of "marovel: ", so "marovel: no such disk" is shown as "no such
                // disk". Change both together.
                line = line.substr(9);
            }
            console_.out << "      " << line << "\n";
        }
    }

    const ui::Console& console_;
    Clock::time_point begin_;
    int count_ = 0;
};

std::string Hex(const uint8_t* data, size_t size)
{
    std::string text;
    // Two hex digits, a space and the terminating zero: exactly four bytes.
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x ", data[i]);
        text += byte;
    }
    return text;
}

std::string Printable(const uint8_t* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Only 0x20 to 0x7e pass, the printable ASCII range. Control bytes and bytes from 0x7f up
        // become dots, so ciphertext cannot disturb the terminal.
        text.push_back(data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.');
    }
    return text;
}

// Creates or replaces the file in one write and treats a short write as a failure. The mode counts
// only when the file is created, and the umask may narrow it further; an existing file keeps the
// mode it has.
void WriteHostFile(const std::string& path, const void* data, size_t size, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        // Saved before close, which may itself change errno, so that the message names the error
        // of the open or write.
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        ui::InternalFailure("cannot write " + path + ": " + std::strerror(error));
    }
    close(fd);
}

// Takes the size from stat and then asks for that many bytes from offset 0, so the file should not
// be changing meanwhile. The whole content is held in memory, which suits the demo's small files.
std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        ui::InternalFailure("cannot examine " + path + ": " + std::strerror(errno));
    }
    return image::ReadFileBytes(path, 0, static_cast<size_t>(status.st_size));
}

// The demo's working folder, removed at the end unless asked to keep it.
class WorkFolder {
public:
    explicit WorkFolder(bool keep) : keep_(keep)
    {
        const char* base = std::getenv("TMPDIR");
        // TMPDIR counts only when it is an absolute path: unset, empty or "work" all give
        // /tmp/marovel-demo-XXXXXX.
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/marovel-demo-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated
        // buffer. The buffer then holds the real name, which becomes path_.
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()) == nullptr) {
            ui::InternalFailure("cannot create a temporary folder from " + pattern + ": " + std::strerror(errno));
        }
        path_ = text.data();
    }
    // A copy would remove the same folder a second time, or while the other object still uses it.
    // With no move either, a function can return a WorkFolder only by constructing it directly in
    // the return statement.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder()
    {
        if (!keep_) {
            // The error_code form reports a failed removal here instead of throwing, because an
            // exception must not leave a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool keep_;
};

char FreeDriveLetter(backend::Backend& client)
{
    std::vector<protocol::MountRecord> mounts = client.ListMounts();
    for (char letter = 'M'; letter <= 'Z'; ++letter) {
        std::string mountPoint = std::string("\\??\\") + letter + ":\\";
        bool taken = false;
        for (const protocol::MountRecord& mount : mounts) {
            taken = taken || mount.mountPoint == mountPoint;
        }
        if (!taken) {
            return letter;
        }
    }
    ui::InternalFailure("no free drive letter from M: to Z:");
}

// One run of the demo: its steps share the working folder, the host and the
// data written. Each public routine but Finish is one narrated step, called
// in the order they stand here.
class DemoRun {
public:
    // Introduce runs in the initializer list, so the introduction is printed before the folder is
    // made. By the time this body runs the path members are set as well, and the two passphrase
    // files can be written for the later mounts.
    DemoRun(const ui::Console& console, const DemoOptions& options)
        : console_(console), options_(options), narrator_(console), folder_(Introduce(console, options.keep))
    {
        WriteHostFile(passphraseFile_, kDemoPassphrase, std::strlen(kDemoPassphrase), 0600);
        // 18 is the length of the text without its terminating zero. Like the right passphrase, it
        // is stored with no newline after it.
        WriteHostFile(wrongFile_, "not the passphrase", 18, 0600);
        console_.out << "Working folder: " << folder_.path() << "\n";
    }

    // Must come first: the later steps dereference client_, which is null until this one succeeds.
    // The host is created before the client because the client is constructed from a reference to
    // it, and a driver that did not load ends the demo before a client exists.
    void BootTheHost()
    {
        narrator_.Step("Boot the platform and load the driver", [&](const ui::Console& step) {
            host_ = std::make_unique<backend::InProcessHost>(options_.clockSpeedup);
            if (!host_->DriverLoaded()) {
                ui::InternalFailure("the driver did not load: " + host::client::FormatStatus(host_->LoadStatus()));
            }
            client_ = std::make_unique<backend::InProcessBackend>(*host_);
            RunVersion(*client_, step, false);
        });
    }

    void CreateTheImage()
    {
        narrator_.Step("Create a " + ui::FormatSize(kImageSize) + " encrypted image protected by a passphrase",
                       [&](const ui::Console& step) {
                           // Printed through the narrator rather than the step's console, so it
                           // stands above what the create command reports.
                           narrator_.Line(std::string("passphrase: \"") + kDemoPassphrase +
                                          "\" (a built-in value, for this demo only)");
                           ImageCreateOptions create;
                           create.path = imagePath_;
                           create.size = kImageSize;
                           create.encrypt = true;
                           create.passphrase.file = passphraseFile_;
                           RunImageCreate(step, create);
                       });
    }

    void ShowTheHeader()
    {
        narrator_.Step("Show the image header (public fields only; the key stays wrapped)",
                       [&](const ui::Console& step) { RunImageInfo(step, imagePath_, false); });
    }

    void MountWithTheWrongPassphrase()
    {
        // Chosen once, before the step, and kept for the whole run: OnDrive, the step titles and
        // the message in the payload all depend on letter_ and drive_.
        letter_ = FreeDriveLetter(*client_);
        drive_ = std::string(1, letter_) + ":";
        narrator_.Step("Try to mount it with the wrong passphrase", [&](const ui::Console& step) {
            ExpectRefused(step, "the wrong passphrase was accepted",
                          [&] { RunMount(*client_, step, OnDrive(wrongFile_)); });
            // The count lets the reader see whether the refused attempt left a disk behind; it is
            // printed, not checked.
            step.out << "disks mounted now: " << client_->ListMounts().size() << "\n";
            step.out << "(most of this step is scrypt: every passphrase guess costs this much)\n";
        });
    }

    void MountOnTheDrive()
    {
        narrator_.Step("Mount it on drive " + drive_ + " with the right passphrase",
                       [&](const ui::Console& step) { RunMount(*client_, step, OnDrive(passphraseFile_)); });
    }

    void WriteAndReadBack()
    {
        // Built outside the step, so generating the data is not part of the reported time. It
        // needs drive_, which goes into the message.
        MakePayload();
        narrator_.Step("Write " + ui::FormatSize(kPayloadSize) + " through " + drive_ + " and read it back",
                       [&](const ui::Console& step) {
                           RunWrite(*client_, step, TransferOptions{drive_, 0, kPayloadSize, payloadFile_});
                           RunRead(*client_, step, TransferOptions{drive_, 0, kPayloadSize, readBackFile_});
                           // Comparing the vectors checks length as well as content, so a short
                           // read-back file also counts as different. The verdict is printed
                           // before the failure is raised, and Step still shows it on the way out.
                           bool same = ReadWholeFile(readBackFile_) == payload_;
                           step.out << "read back " << ui::FormatSize(kPayloadSize) << ": "
                                    << (same ? "identical to what was written" : "DIFFERENT") << "\n";
                           if (!same) {
                               ui::InternalFailure("the data read back differs from the data written");
                           }
                       });
    }

    // Runs after the write and while the disk is still mounted, so it sees the image file as the
    // live mount has left it.
    void LookInsideTheImage()
    {
        narrator_.Step("Look inside the image file: the disk's bytes are stored encrypted",
                       [&](const ui::Console& step) { ShowTheCiphertext(step); });
    }

    void ListTheDisks()
    {
        narrator_.Step("List the mounted disks", [&](const ui::Console& step) { RunList(*client_, step, false); });
    }

    void UnmountTheDrive()
    {
        narrator_.Step("Unmount " + drive_,
                       [&](const ui::Console& step) { RunUnmount(*client_, step, UnmountOptions{drive_}); });
    }

    void MountAsAVolume()
    {
        narrator_.Step("Mount the same image as the named volume \"demo\" (volume mounts are read-only)",
                       [&](const ui::Console& step) {
                           MountOptions mount;
                           mount.image = imagePath_;
                           mount.volume = true;
                           mount.name = "demo";
                           mount.passphrase.file = passphraseFile_;
                           // The mount command's normal output goes to a separate buffer because
                           // the mount point name has to be picked out of it. Its messages still
                           // go to the step's stream.
                           std::ostringstream out;
                           ui::Console inner{out, step.err, false};
                           RunMount(*client_, inner, mount);
                           // The first line of the output is taken as the name that the read,
                           // write and unmount steps below use. If there is no newline, find
                           // returns npos and the whole text is taken.
                           volume_ = out.str().substr(0, out.str().find('\n'));
                           step.out << "mount point name: " << volume_ << "\n";
                       });
    }

    // Compares against the same payload_ as the first read, so a match shows that the data came
    // from the image and not from the earlier mount. It reuses the earlier read-back file as its
    // target.
    void ReadThroughTheVolume()
    {
        narrator_.Step("Read the data back through the volume", [&](const ui::Console& step) {
            RunRead(*client_, step, TransferOptions{volume_, 0, kPayloadSize, readBackFile_});
            bool same = ReadWholeFile(readBackFile_) == payload_;
            step.out << "the data survived the unmount and the new mount: " << (same ? "yes" : "NO") << "\n";
            if (!same) {
                ui::InternalFailure("the data read through the volume differs");
            }
        });
    }

    void WriteToTheReadOnlyVolume()
    {
        narrator_.Step("Try to write to the read-only volume", [&](const ui::Console& step) {
            ExpectRefused(step, "a write to a read-only volume was accepted", [&] {
                // One block is enough to provoke the refusal, and the payload file already holds
                // more than that.
                RunWrite(*client_, step, TransferOptions{volume_, 0, image::kBlockSize, payloadFile_});
            });
        });
    }

    void UnmountTheVolume()
    {
        narrator_.Step("Unmount the volume", [&](const ui::Console& step) {
            RunUnmount(*client_, step, UnmountOptions{volume_});
            step.out << "disks mounted now: " << client_->ListMounts().size() << "\n";
        });
    }

    // Stops the host and says how long the whole run took.
    void Finish()
    {
        // The client goes before the host it was built on. Both are released before the total is
        // taken, so shutting down counts in the time shown.
        client_.reset();
        host_.reset();
        char total[64];
        std::snprintf(total, sizeof(total), "%.2f s", narrator_.TotalSeconds());
        console_.out << "\nDone in " << total << ". "
                     << (options_.keep ? "The working folder " + folder_.path() + " was kept."
                                       : "The working folder was removed.")
                     << "\n\nTo keep disks mounted between commands, start the daemon ('marovel daemon', as root to "
                        "serve\n"
                        "every user) and use 'marovel image create', 'mount', 'write', 'read', 'list' and "
                        "'unmount'.\n";
    }

private:
    // Says what the demo is, then makes its working folder.
    static WorkFolder Introduce(const ui::Console& console, bool keep)
    {
        // Static, with everything passed in, because it runs while DemoRun is still being
        // constructed and most members do not exist yet.
        console.out << "Marovel demo: an encrypted virtual disk, end to end, inside this process.\n"
                    << "The platform, the driver and the client all run here; no daemon is needed.\n"
                    << "Running as " << (geteuid() == 0 ? "root (an administrator)" : "an ordinary user") << ".\n";
        return WorkFolder(keep);
    }

    // A mount of the image on the demo's drive letter, unlocked with the
    // passphrase in `passphraseFile`.
    MountOptions OnDrive(const std::string& passphraseFile) const
    {
        // Reads letter_, so it is valid only after MountWithTheWrongPassphrase has chosen one;
        // before that the letter is 0.
        MountOptions mount;
        mount.image = imagePath_;
        mount.drive = letter_;
        mount.passphrase.file = passphraseFile;
        return mount;
    }

    // Runs `command`, which must be refused: another outcome fails the demo.
    template <typename Command>
    static void ExpectRefused(const ui::Console& step, const std::string& accepted, Command&& command)
    {
        try {
            command();
            ui::InternalFailure(accepted);
        } catch (const ui::CommandFailure& failure) {
            // Only kExitRefused counts as a refusal. A command that failed for another reason
            // proves nothing about the check being shown, so its failure is passed on and ends the
            // demo.
            if (failure.code != ui::kExitRefused) {
                throw;
            }
            step.out << "refused, as it should be: " << failure.what() << "\n";
        }
    }

    // A readable first block, then random bytes, also kept in a host file
    // for the write command to read.
    void MakePayload()
    {
        payload_.resize(kPayloadSize);
        // The fixed seed gives the same bytes on every run. Each byte keeps the low eight bits of
        // one 64-bit output.
        std::mt19937_64 random(0x4D61726F76656CULL);
        for (uint8_t& byte : payload_) {
            byte = static_cast<uint8_t>(random());
        }
        message_ = kMessage + drive_ + " ";
        // Overwrites the start of the random data, so it must come after the fill above. The
        // message repeats across the block: with a 60-character message, byte 60 is its first
        // letter again.
        for (size_t i = 0; i < image::kBlockSize; ++i) {
            payload_[i] = static_cast<uint8_t>(message_[i % message_.size()]);
        }
        WriteHostFile(payloadFile_, payload_.data(), payload_.size(), 0600);
    }

    // The first block as written and as the image file stores it, whether the
    // message's text can be found in the file, and the stored block
    // decrypted here with the key from the header (AES-128-CBC with the
    // block's own IV) to show it is the same data.
    void ShowTheCiphertext(const ui::Console& step) const
    {
        image::ImageProbe probe = image::ProbeImage(imagePath_);
        const uint64_t dataOffset = probe.DataOffset();
        // Disk byte 0 is stored at dataOffset in the file, so this is the stored form of the block
        // that holds the message.
        std::vector<uint8_t> stored = image::ReadFileBytes(imagePath_, dataOffset, image::kBlockSize);
        step.out << "disk bytes 0-15 (what was written):  " << Hex(payload_.data(), 16) << " \""
                 << Printable(payload_.data(), 16) << "\"\n";
        step.out << "file bytes " << dataOffset << "-" << dataOffset + 15
                 << " (what the image holds): " << Hex(stored.data(), 16) << " \"" << Printable(stored.data(), 16)
                 << "\"\n";
        // Searches the entire file, header included, for one full copy of the message. An
        // unencrypted image would match at the start of the data, where the first copy lies.
        std::vector<uint8_t> whole = ReadWholeFile(imagePath_);
        bool leaked = std::search(whole.begin(), whole.end(), message_.begin(), message_.end()) != whole.end();
        step.out << "the message text appears in the image file: " << (leaked ? "YES" : "no") << "\n";
        image::SlotSecret passphrase{image::SlotKind::Passphrase,
                                     image::SecretBytes(kDemoPassphrase, std::strlen(kDemoPassphrase))};
        image::ImageKey key;
        // Unlocks the image again from its own header, independently of the mounted disk. The key
        // is used only after the status says Unlocked.
        if (image::UnlockImage(probe, passphrase, {}, &key).status != image::UnlockStatus::Unlocked) {
            ui::InternalFailure("the demo passphrase does not unlock the image");
        }
        image::BlockCipher cipher(key.aesKey(), key.ivSeed());
        // Decrypts in place, so the stored bytes had to be printed before this. The 0 is the
        // block's number, which must match its position on the disk.
        cipher.Decrypt(0, stored);
        bool decrypts = std::equal(stored.begin(), stored.end(), payload_.begin());
        step.out << "decrypting that block with the image key gives the written bytes back: "
                 << (decrypts ? "yes" : "NO") << "\n";
        // Checked last, so both answers are already printed when the demo fails.
        if (leaked || !decrypts) {
            ui::InternalFailure("the image does not hold the expected ciphertext");
        }
    }

    const ui::Console& console_;
    const DemoOptions& options_;
    Narrator narrator_;
    // Must stand before the paths below, whose initializers use it, and before the host and
    // client. Members are destroyed in reverse order, so the host is gone before the folder with
    // its image is removed.
    WorkFolder folder_;
    const std::string imagePath_ = folder_ / "secret.img";
    const std::string passphraseFile_ = folder_ / "passphrase";
    const std::string wrongFile_ = folder_ / "wrong-passphrase";
    const std::string payloadFile_ = folder_ / "payload.bin";
    const std::string readBackFile_ = folder_ / "read-back.bin";
    // Declared after the host, so the client goes first.
    std::unique_ptr<backend::InProcessHost> host_;
    std::unique_ptr<backend::InProcessBackend> client_;
    char letter_ = 0;
    std::string drive_;
    std::vector<uint8_t> payload_;
    std::string message_;
    std::string volume_;
};

}  // namespace

// The order is fixed because each step relies on state left by earlier ones: the letter, the
// payload, the volume name. A failing step throws through here, so 0 is returned only when every
// step succeeded.
int RunDemo(const ui::Console& console, const DemoOptions& options)
{
    DemoRun demo(console, options);
    demo.BootTheHost();
    demo.CreateTheImage();
    demo.ShowTheHeader();
    demo.MountWithTheWrongPassphrase();
    demo.MountOnTheDrive();
    demo.WriteAndReadBack();
    demo.LookInsideTheImage();
    demo.ListTheDisks();
    demo.UnmountTheDrive();
    demo.MountAsAVolume();
    demo.ReadThroughTheVolume();
    demo.WriteToTheReadOnlyVolume();
    demo.UnmountTheVolume();
    demo.Finish();
    return 0;
}

}  // namespace marovel::commands
