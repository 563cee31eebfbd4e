// What the encrypted format protects, in short, for `image create --help`
// (the README's "What the encryption protects" has it in full).
#pragma once

namespace marovel::ui {

inline constexpr const char* kEncryptionSummary =
    "What the encryption protects:\n"
    "  Each 4096-byte block is encrypted with AES-128-CBC under the image's key; its IV is the\n"
    "  image's secret seed XOR the block's offset. Whoever gets the image file cannot read the\n"
    "  data, but comparing two copies shows which blocks changed and where in a block a change\n"
    "  begins (to 16 bytes), and chosen data written to the disk can be recognised in the image.\n"
    "  Nothing detects changes: blocks can be altered, rolled back or swapped unnoticed.\n"
    "  A new passphrase keeps the data key: an old copy of the header still opens the data with\n"
    "  the old passphrase. A key file is the key in the clear: keep it mode 600 (marovel warns\n"
    "  when others can read it). For integrity use LUKS2 with --integrity, or a file system with\n"
    "  checksums and encryption.";

}  // namespace marovel::ui
