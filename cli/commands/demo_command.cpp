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
constexpr const char* kMessage = "Hello from Marovel! This block was written through drive ";
constexpr uint64_t kImageSize = 16u << 20;
constexpr uint64_t kPayloadSize = 1u << 20;

using Clock = std::chrono::steady_clock;

// Prints one numbered step, what it said, and its time.
class Narrator {
public:
    explicit Narrator(const ui::Console& console) : console_(console), begin_(Clock::now()) {}

    // Runs `body` with a console whose output is indented under the step.
    template <typename Body>
    void Step(const std::string& title, Body&& body)
    {
        console_.out << "\n[" << ++count_ << "] " << title << "\n" << std::flush;
        // Results and messages in one stream, in the order they came.
        std::ostringstream said;
        ui::Console captured{said, said, false};
        auto start = Clock::now();
        try {
            body(captured);
        } catch (...) {
            Flush(said.str());
            throw;
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        Flush(said.str());
        char timing[48];
        std::snprintf(timing, sizeof(timing), "      (%.1f ms)\n", ms);
        console_.out << timing << std::flush;
    }

    void Line(const std::string& text) const { console_.out << "      " << text << "\n"; }

    double TotalSeconds() const { return std::chrono::duration<double>(Clock::now() - begin_).count(); }

private:
    void Flush(const std::string& text) const
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // The messages of the subcommands begin with "marovel: ".
            if (line.rfind("marovel: ", 0) == 0) {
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
        text.push_back(data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '.');
    }
    return text;
}

void WriteHostFile(const std::string& path, const void* data, size_t size, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        ui::InternalFailure("cannot write " + path + ": " + std::strerror(error));
    }
    close(fd);
}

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
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/marovel-demo-XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()) == nullptr) {
            ui::InternalFailure("cannot create a temporary folder from " + pattern + ": " + std::strerror(errno));
        }
        path_ = text.data();
    }
    ~WorkFolder()
    {
        if (!keep_) {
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

}  // namespace

int RunDemo(const ui::Console& console, const DemoOptions& options)
{
    Narrator narrator(console);
    console.out << "Marovel demo: an encrypted virtual disk, end to end, inside this process.\n"
                << "The platform, the driver and the client all run here; no daemon is needed.\n"
                << "Running as " << (geteuid() == 0 ? "root (an administrator)" : "an ordinary user") << ".\n";

    WorkFolder folder(options.keep);
    const std::string imagePath = folder / "secret.img";
    const std::string passphraseFile = folder / "passphrase";
    const std::string wrongFile = folder / "wrong-passphrase";
    const std::string payloadFile = folder / "payload.bin";
    const std::string readBackFile = folder / "read-back.bin";
    WriteHostFile(passphraseFile, kDemoPassphrase, std::strlen(kDemoPassphrase), 0600);
    WriteHostFile(wrongFile, "not the passphrase", 18, 0600);
    console.out << "Working folder: " << folder.path() << "\n";

    std::unique_ptr<backend::InProcessHost> host;
    std::unique_ptr<backend::InProcessBackend> client;
    narrator.Step("Boot the platform and load the driver", [&](const ui::Console& step) {
        host = std::make_unique<backend::InProcessHost>(options.clockSpeedup);
        if (!host->DriverLoaded()) {
            ui::InternalFailure("the driver did not load: " + host::client::FormatStatus(host->LoadStatus()));
        }
        client = std::make_unique<backend::InProcessBackend>(*host);
        RunVersion(*client, step, false);
    });

    narrator.Step("Create a " + ui::FormatSize(kImageSize) + " encrypted image protected by a passphrase",
                  [&](const ui::Console& step) {
                      narrator.Line(std::string("passphrase: \"") + kDemoPassphrase +
                                    "\" (a built-in value, for this demo only)");
                      ImageCreateOptions create;
                      create.path = imagePath;
                      create.size = kImageSize;
                      create.encrypt = true;
                      create.passphrase.file = passphraseFile;
                      RunImageCreate(step, create);
                  });

    narrator.Step("Show the image header (public fields only; the key stays wrapped)",
                  [&](const ui::Console& step) { RunImageInfo(step, imagePath, false); });

    const char letter = FreeDriveLetter(*client);
    const std::string drive = std::string(1, letter) + ":";
    narrator.Step("Try to mount it with the wrong passphrase", [&](const ui::Console& step) {
        MountOptions mount;
        mount.image = imagePath;
        mount.drive = letter;
        mount.passphrase.file = wrongFile;
        try {
            RunMount(*client, step, mount);
            ui::InternalFailure("the wrong passphrase was accepted");
        } catch (const ui::CommandFailure& failure) {
            if (failure.code != ui::kExitRefused) {
                throw;
            }
            step.out << "refused, as it should be: " << failure.what() << "\n";
        }
        step.out << "disks mounted now: " << client->ListMounts().size() << "\n";
        step.out << "(most of this step is scrypt: every passphrase guess costs this much)\n";
    });

    narrator.Step("Mount it on drive " + drive + " with the right passphrase", [&](const ui::Console& step) {
        MountOptions mount;
        mount.image = imagePath;
        mount.drive = letter;
        mount.passphrase.file = passphraseFile;
        RunMount(*client, step, mount);
    });

    // A readable first block, then random bytes.
    std::vector<uint8_t> payload(kPayloadSize);
    std::mt19937_64 random(0x4D61726F76656CULL);
    for (uint8_t& byte : payload) {
        byte = static_cast<uint8_t>(random());
    }
    std::string message = kMessage + drive + " ";
    for (size_t i = 0; i < image::kBlockSize; ++i) {
        payload[i] = static_cast<uint8_t>(message[i % message.size()]);
    }
    WriteHostFile(payloadFile, payload.data(), payload.size(), 0600);

    narrator.Step("Write " + ui::FormatSize(kPayloadSize) + " through " + drive + " and read it back",
                  [&](const ui::Console& step) {
                      RunWrite(*client, step, TransferOptions{drive, 0, kPayloadSize, payloadFile});
                      RunRead(*client, step, TransferOptions{drive, 0, kPayloadSize, readBackFile});
                      bool same = ReadWholeFile(readBackFile) == payload;
                      step.out << "read back " << ui::FormatSize(kPayloadSize) << ": "
                               << (same ? "identical to what was written" : "DIFFERENT") << "\n";
                      if (!same) {
                          ui::InternalFailure("the data read back differs from the data written");
                      }
                  });

    narrator.Step("Look inside the image file: the disk's bytes are stored encrypted", [&](const ui::Console& step) {
        image::ImageProbe probe = image::ProbeImage(imagePath);
        const uint64_t dataOffset = probe.DataOffset();
        std::vector<uint8_t> stored = image::ReadFileBytes(imagePath, dataOffset, image::kBlockSize);
        step.out << "disk bytes 0-15 (what was written):  " << Hex(payload.data(), 16) << " \""
                 << Printable(payload.data(), 16) << "\"\n";
        step.out << "file bytes " << dataOffset << "-" << dataOffset + 15
                 << " (what the image holds): " << Hex(stored.data(), 16) << " \"" << Printable(stored.data(), 16)
                 << "\"\n";
        std::vector<uint8_t> whole = ReadWholeFile(imagePath);
        bool leaked = std::search(whole.begin(), whole.end(), message.begin(), message.end()) != whole.end();
        step.out << "the message text appears in the image file: " << (leaked ? "YES" : "no") << "\n";
        // Decrypt the stored block here, with the key from the header, to
        // show it is the same data, AES-128-CBC with the block's own IV.
        image::SlotSecret passphrase{image::SlotKind::Passphrase,
                                     image::SecretBytes(kDemoPassphrase, std::strlen(kDemoPassphrase))};
        image::ImageKey key;
        if (image::UnlockImage(probe, passphrase, {}, &key).status != image::UnlockStatus::Unlocked) {
            ui::InternalFailure("the demo passphrase does not unlock the image");
        }
        image::BlockCipher cipher(key.aesKey(), key.ivSeed());
        cipher.Decrypt(0, stored);
        bool decrypts = std::equal(stored.begin(), stored.end(), payload.begin());
        step.out << "decrypting that block with the image key gives the written bytes back: "
                 << (decrypts ? "yes" : "NO") << "\n";
        if (leaked || !decrypts) {
            ui::InternalFailure("the image does not hold the expected ciphertext");
        }
    });

    narrator.Step("List the mounted disks", [&](const ui::Console& step) { RunList(*client, step, false); });

    narrator.Step("Unmount " + drive,
                  [&](const ui::Console& step) { RunUnmount(*client, step, UnmountOptions{drive}); });

    std::string volume;
    narrator.Step("Mount the same image as the named volume \"demo\" (volume mounts are read-only)",
                  [&](const ui::Console& step) {
                      MountOptions mount;
                      mount.image = imagePath;
                      mount.volume = true;
                      mount.name = "demo";
                      mount.passphrase.file = passphraseFile;
                      std::ostringstream out;
                      ui::Console inner{out, step.err, false};
                      RunMount(*client, inner, mount);
                      volume = out.str().substr(0, out.str().find('\n'));
                      step.out << "mount point name: " << volume << "\n";
                  });

    narrator.Step("Read the data back through the volume", [&](const ui::Console& step) {
        RunRead(*client, step, TransferOptions{volume, 0, kPayloadSize, readBackFile});
        bool same = ReadWholeFile(readBackFile) == payload;
        step.out << "the data survived the unmount and the new mount: " << (same ? "yes" : "NO") << "\n";
        if (!same) {
            ui::InternalFailure("the data read through the volume differs");
        }
    });

    narrator.Step("Try to write to the read-only volume", [&](const ui::Console& step) {
        try {
            RunWrite(*client, step, TransferOptions{volume, 0, image::kBlockSize, payloadFile});
            ui::InternalFailure("a write to a read-only volume was accepted");
        } catch (const ui::CommandFailure& failure) {
            if (failure.code != ui::kExitRefused) {
                throw;
            }
            step.out << "refused, as it should be: " << failure.what() << "\n";
        }
    });

    narrator.Step("Unmount the volume", [&](const ui::Console& step) {
        RunUnmount(*client, step, UnmountOptions{volume});
        step.out << "disks mounted now: " << client->ListMounts().size() << "\n";
    });

    client.reset();
    host.reset();
    char total[64];
    std::snprintf(total, sizeof(total), "%.2f s", narrator.TotalSeconds());
    console.out << "\nDone in " << total << ". "
                << (options.keep ? "The working folder " + folder.path() + " was kept."
                                 : "The working folder was removed.")
                << "\n\nTo keep disks mounted between commands, start the daemon ('marovel daemon', as root to serve\n"
                   "every user) and use 'marovel image create', 'mount', 'write', 'read', 'list' and 'unmount'.\n";
    return 0;
}

}  // namespace marovel::commands
