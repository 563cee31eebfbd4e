// Reading passphrases without leaving copies: every buffer is SecretBytes,
// and the terminal's echo is restored on every path.
#include "cli/ui/passphrase_source.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/ui/exit_codes.h"
#include "cli/ui/secret_file_check.h"

namespace marovel::ui {
namespace {

constexpr size_t kMaxPassphrase = 4096;

// Reads up to the first newline, or the end, from fd.
image::SecretBytes ReadLine(int fd, const std::string& from)
{
    // The spare byte tells a passphrase of full length from one too long: 4096 bytes and a newline
    // stop with used at 4096, while a 4097th byte before the newline takes it past the limit.
    image::SecretBytes buffer(kMaxPassphrase + 1);
    size_t used = 0;
    while (used < buffer.size()) {
        // Reading single bytes leaves whatever follows the newline in the descriptor for a later
        // reader.
        ssize_t got = read(fd, buffer.data() + used, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            UsageError("cannot read the passphrase from " + from + ": " + std::strerror(errno));
        }
        if (got == 0 || buffer.data()[used] == '\n') {
            break;
        }
        ++used;
    }
    if (used > kMaxPassphrase) {
        UsageError("the passphrase from " + from + " is longer than " + std::to_string(kMaxPassphrase) + " bytes");
    }
    // A line ended by CR LF leaves its CR here, which would otherwise count as part of the
    // passphrase.
    if (used > 0 && buffer.data()[used - 1] == '\r') {
        --used;
    }
    buffer.Truncate(used);
    return buffer;
}

// Keeps echo off for its own lifetime, so the saved settings also come back when ReadLine throws.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd)
    {
        if (tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // With ECHO off, ECHONL still echoes the newline of the Enter key, so the next output
            // starts on a fresh line.
            quiet.c_lflag |= ECHONL;
            // TCSAFLUSH drops input typed but not yet read. restore_ is true only once the change
            // has been made, so the destructor has nothing to undo otherwise.
            restore_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff()
    {
        if (restore_) {
            tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    // A copy's destructor would set the terminal a second time and flush pending input with it.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool restore_ = false;
};

image::SecretBytes Prompt(int tty, const std::string& prompt)
{
    // Echo goes off before the prompt appears: what is typed once the
    // prompt shows is neither echoed nor flushed away by the change.
    EchoOff quiet(tty);
    std::string text = prompt + ": ";
    ssize_t ignored = write(tty, text.data(), text.size());
    (void)ignored;
    return ReadLine(tty, "the terminal");
}

}  // namespace

image::SecretBytes ObtainPassphrase(const PassphraseSource& source, const std::string& prompt, bool confirm,
                                    bool allowEmpty, const std::string& onMismatch)
{
    image::SecretBytes passphrase;
    if (source.file == "-") {
        passphrase = ReadLine(STDIN_FILENO, "standard input");
    } else if (source.fd) {
        passphrase = ReadLine(*source.fd, "file descriptor " + std::to_string(*source.fd));
    } else if (!source.file.empty()) {
        int fd = open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Not there, or not the caller's to read: refused as a missing
            // key file or image is (exit code 3), not a mistake in the words.
            Refusal("cannot open the passphrase file " + source.file + ": " + std::strerror(errno));
        }
        try {
            CheckSecretFile(fd, source.file, "passphrase file " + source.file, source.refuseReadable);
            passphrase = ReadLine(fd, source.file);
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    } else {
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0) {
            UsageError("no terminal to ask for the passphrase: give it with --passphrase-fd or --passphrase-file");
        }
        try {
            passphrase = Prompt(tty, prompt);
            if (confirm) {
                image::SecretBytes again = Prompt(tty, "Repeat to confirm");
                if (again.size() != passphrase.size() ||
                    std::memcmp(again.data(), passphrase.data(), passphrase.size()) != 0) {
                    UsageError("the two passphrases differ; " + onMismatch);
                }
            }
        } catch (...) {
            close(tty);
            throw;
        }
        close(tty);
    }
    if (passphrase.empty() && !allowEmpty) {
        UsageError("the passphrase is empty");
    }
    return passphrase;
}

}  // namespace marovel::ui
