// The end-to-end fixture: a temporary folder that other users may use, a
// daemon on a socket in it, and the marovel binary run against it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"

namespace marovel::test {

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Extra arguments for the daemon (before it starts).
    virtual std::vector<std::string> DaemonArguments() const { return {}; }

    // marovel ARGS --socket <the daemon's>, as `as` (default: this user).
    CommandResult Marovel(std::vector<std::string> arguments, const std::string& input = "",
                          std::optional<RunAs> as = std::nullopt);
    Invocation Command(std::vector<std::string> arguments, const std::string& input = "",
                       std::optional<RunAs> as = std::nullopt) const;

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // Where each user's commands keep their runtime folder during the test.
    std::string RuntimeFolders() const { return folder_ + "-runtime"; }
    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes, mode_t mode = 0644);
    std::vector<uint8_t> ReadFile(const std::string& name) const;
    // Gives a file to a user (the image of an ordinary user's mount).
    void GiveTo(const std::string& name, const RunAs& user);

    // Creates an encrypted image with `passphrase` (cheap scrypt); asserts.
    void CreateEncryptedImage(const std::string& name, const std::string& size, const std::string& passphrase,
                              std::optional<RunAs> as = std::nullopt);

    std::string folder_;
    std::unique_ptr<Daemon> daemon_;
};

// Waits for a condition that other processes bring about; false after a
// minute. A readiness wait, not a measurement.
bool WaitUntil(const std::function<bool()>& condition);

// Bytes that are not all alike, so a misplaced block shows.
std::vector<uint8_t> Pattern(size_t length, uint8_t salt);

// Lowercase hexadecimal of the bytes.
std::string HexOf(const uint8_t* data, size_t size);

// Whether files in `folder` can be opened with O_DIRECT (tmpfs, for one,
// could not before Linux 6.6).
bool DirectIoWorksIn(const std::string& folder);

// Whether the daemon `pid`'s descriptors on the file `path` are open with
// O_DIRECT, as the kernel reports them in /proc/PID/fdinfo: nothing when it
// holds none, or when they differ. (The driver's open of an image and the
// duplicate that holds its share lock are one open file description.)
std::optional<bool> DaemonOpensDirect(pid_t pid, const std::string& path);

// The whole file's bytes; none when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace marovel::test
