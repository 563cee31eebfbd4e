// marovel image convert IN OUT [--encrypt]: copies any image qemu-img can
// read (qcow2, vmdk, vhdx, raw, ...) into a new Marovel image, streaming:
// qemu-nbd serves IN read-only to this process through libnbd (socket
// activation, so nothing listens anywhere), and each 1 MiB read is written
// straight into OUT, encrypted when OUT is. No raw copy is made on the way.
// Runs with the user's own rights; no daemon is involved.
#include <fcntl.h>
#include <libnbd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/image/block_cipher.h"
#include "cli/image/interrupt_cleanup.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"

// Turns a disk image of another format into a new Marovel image in one pass. The format and size
// that qemu-img reports steer the rest: how qemu-nbd opens the source, how large the new image is
// and where the copy loop ends. The checks and the passphrase prompt come before the output is
// created, and from then on two guards remove it unless the copy reaches its end. The loop reads
// at a disk offset, encrypts in place when there is a key, and writes at that offset plus the
// header area.
extern char** environ;

namespace marovel::commands {
namespace {

// 256 blocks of 4096 bytes: a whole number of blocks, so no block is ever split between two reads
// or two Encrypt calls.
constexpr size_t kChunk = 1 << 20;

// Runs a program (found on PATH), its standard output captured; standard
// error goes to ours. The exit code, or -1 when it could not run.
int Capture(const std::vector<std::string>& arguments, std::string* out)
{
    int pipeFds[2];
    // Both ends close on exec, so the child keeps only the duplicate that becomes its standard
    // output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end: while it is open, the read loop below never sees end
    // of file, even after the child has exited.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        out->append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal also gives -1, so the caller treats it like a program that did not
    // start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SourceFacts {
    std::string format;
    uint64_t size = 0;
};

// Every way out but the return goes through a ui failure call, so the caller gets a format and a
// size above zero.
SourceFacts AskQemuImg(const ImageConvertOptions& options)
{
    std::vector<std::string> arguments = {"qemu-img", "info", "--output=json"};
    if (!options.sourceFormat.empty()) {
        arguments.insert(arguments.end(), {"-f", options.sourceFormat});
    }
    // The "--" ends the options, so an input name that starts with a dash is still taken as a
    // file.
    arguments.insert(arguments.end(), {"--", options.input});
    std::string text;
    int code = Capture(arguments, &text);
    if (code == -1) {
        ui::Refusal("cannot run qemu-img (install the qemu-utils package); nothing was created");
    }
    if (code != 0) {
        ui::Refusal("qemu-img cannot read " + options.input + " (its message is above); nothing was created");
    }
    SourceFacts facts;
    // at() throws when a member is missing and get() when it has another type, so such answers end
    // in the same failure as text that is not JSON.
    try {
        ui::Json info = ui::Json::parse(text);
        facts.format = info.at("format").get<std::string>();
        facts.size = info.at("virtual-size").get<uint64_t>();
    } catch (const std::exception& error) {
        ui::InternalFailure("qemu-img info gave no format and size for " + options.input + ": " + error.what());
    }
    if (facts.size == 0) {
        ui::Refusal(options.input + " is an empty disk; nothing was created");
    }
    return facts;
}

struct NbdCloser {
    void operator()(nbd_handle* handle) const { nbd_close(handle); }
};

}  // namespace

int RunImageConvert(const ui::Console& console, const ImageConvertOptions& options)
{
    if (!options.encrypt && !options.passphrase.FromTerminal()) {
        ui::UsageError("a passphrase goes with --encrypt; nothing was created");
    }
    std::string problem = image::CheckScryptParameters(options.scrypt);
    if (!problem.empty()) {
        ui::UsageError(problem);
    }
    SourceFacts source = AskQemuImg(options);
    // The disk is whole 4096-byte blocks: a source that ends inside one
    // gets zeros to the block's end.
    const uint64_t size = (source.size + image::kBlockSize - 1) / image::kBlockSize * image::kBlockSize;

    std::unique_ptr<nbd_handle, NbdCloser> nbd(nbd_create());
    // The format is the one qemu-img reported, so qemu-nbd does not probe for itself and both
    // tools read the source the same way.
    std::vector<std::string> server = {"qemu-nbd", "--read-only", "--format", source.format, "--", options.input};
    std::vector<char*> argv;
    for (std::string& argument : server) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (!nbd || nbd_connect_systemd_socket_activation(nbd.get(), argv.data()) == -1) {
        ui::Refusal("cannot read " + options.input + " through qemu-nbd: " + std::string(nbd_get_error()) +
                    "; nothing was created");
    }
    // The copy loop trusts source.size for its read lengths, so both tools must agree on it. An
    // error result of -1 becomes the largest uint64_t here and fails the comparison too.
    if (static_cast<uint64_t>(nbd_get_size(nbd.get())) != source.size) {
        ui::InternalFailure("qemu-nbd serves " + options.input + " with another size than qemu-img reported");
    }

    // These two are declared outside the branch because create keeps pointers to them until
    // CreateImage has run; the key is needed again for the cipher.
    image::SecretBytes passphrase;
    std::optional<image::ImageKey> key;
    image::CreateImageOptions create;
    create.path = options.output;
    create.size = size;
    create.fill = false;  // every block is written below
    if (options.encrypt) {
        passphrase = ui::ObtainPassphrase(options.passphrase, "New passphrase for " + options.output, true, false,
                                          "no image was created");
        key = image::ImageKey::Random();
        create.kind = image::ImageKind::Passphrase;
        create.passphrase = &passphrase;
        create.key = &*key;
        create.scrypt = options.scrypt;
        create.headerVersion = image::kHeaderVersion2;
    }
    try {
        // The removal guards are set up only after this succeeds, so a failure here makes this
        // function unlink nothing.
        image::CreateImage(create);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    // A half-copied image goes, on a failure as on SIGINT or SIGTERM.
    image::RemoveOnInterrupt interrupted(options.output);
    // Declared after the interrupt guard and so destroyed before it: a signal that comes during
    // the unlink still finds that guard in place.
    struct Removal {
        const std::string& path;
        bool keep = false;
        ~Removal()
        {
            if (!keep) {
                unlink(path.c_str());
            }
        }
    } removal{options.output};

    const uint64_t dataOffset = options.encrypt ? image::kDefaultDataOffset : 0;
    std::optional<image::BlockCipher> cipher;
    if (key) {
        cipher.emplace(key->aesKey(), key->ivSeed());
    }
    try {
        image::OpenedImage out(options.output);
        ui::ProgressBar progress(console, "converting", size);
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t done = 0; done < size;) {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
            // A source of 5000 bytes gives a size of 8192: length is 8192 and fromSource 5000. The
            // subtraction cannot wrap, since the padding is shorter than one block and done stands
            // on a block boundary below size.
            const size_t fromSource = static_cast<size_t>(std::min<uint64_t>(length, source.size - done));
            // The buffer still holds the previous chunk, so without this the bytes past fromSource
            // would be old data instead of zeros.
            std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length), 0);
            if (nbd_pread(nbd.get(), chunk.data(), fromSource, done, 0) == -1) {
                ui::Refusal("reading " + options.input + " failed: " + std::string(nbd_get_error()) +
                            "; nothing was created");
            }
            std::span<uint8_t> data(chunk.data(), length);
            if (cipher) {
                // The cipher gets the offset on the disk, not in the file: dataOffset is added for
                // the write only. Zero blocks are encrypted and written as well, because a hole
                // would not decrypt to zeros.
                cipher->Encrypt(done, data);
                out.Write(dataOffset + done, data);
            } else if (std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; })) {
                // The test covers the whole chunk, so one nonzero byte in it gets the full length
                // written.
                out.Write(done, data);  // zeros stay holes in a plain image
            }
            done += length;
            progress.Update(done);
        }
        progress.Syncing();
        out.Sync();
        progress.Finish();
        image::Wipe(chunk.data(), chunk.size());
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    nbd_shutdown(nbd.get(), 0);
    // Set only after Sync has returned, so an image that could not be flushed is still removed.
    removal.keep = true;
    console.out << "converted " << options.input << " (" << source.format << ", " << ui::FormatSize(source.size)
                << ") into " << options.output << ": " << ui::FormatSize(size) << ", "
                << (options.encrypt ? "encrypted, header version 2, the passphrase in key slot 0" : "plain") << "\n";
    return 0;
}

}  // namespace marovel::commands
