// Where a passphrase comes from: a file descriptor or a file for scripts,
// else a prompt on the controlling terminal with echo off. A passphrase
// from a descriptor or file ends at its first newline (or the end); the
// file "-" is standard input.
#pragma once

#include <optional>
#include <string>

#include "cli/image/secret_bytes.h"

namespace marovel::ui {

struct PassphraseSource {
    std::optional<int> fd;
    std::string file;
    // A passphrase file (or key file) that other users can read is refused
    // instead of warned about.
    bool refuseReadable = false;

    bool FromTerminal() const { return !fd && file.empty(); }
};

// `prompt` is shown on the terminal; with `confirm` the passphrase is asked
// twice and must match (`onMismatch` says what did not happen when they
// differ). Throws CommandFailure (usage) when there is no terminal to ask,
// or the passphrase is empty and `allowEmpty` is false.
image::SecretBytes ObtainPassphrase(const PassphraseSource& source, const std::string& prompt, bool confirm,
                                    bool allowEmpty = false, const std::string& onMismatch = "nothing was changed");

}  // namespace marovel::ui
