// Raw key files, for headerless encrypted images that scripts mount with a
// key rather than a passphrase. A key file holds the 16-byte AES-128 key
// followed by the 16-byte IV seed: either those 32 bytes exactly, or the
// same 32 bytes as 64 hexadecimal digits with an optional final newline
// (LF or CRLF).
// marovel writes the binary form, mode 0600.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "cli/image/key_wrap.h"

namespace marovel::image {

struct KeyFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `checkOpened`, when given, sees the opened file's descriptor before
// anything is read (not for "-", standard input); it may throw.
ImageKey ReadKeyFile(const std::string& path, const std::function<void(int fd)>& checkOpened = nullptr);
// Creates the file (never overwrites one) with the key in binary form.
void WriteKeyFile(const std::string& path, const ImageKey& key);

}  // namespace marovel::image
