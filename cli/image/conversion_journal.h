// Changing an image's data in place, crash-safely: re-encryption to a new
// key (`image reencrypt`), plain to encrypted (`image encrypt`, the data
// moving up by the 4096-byte header) and encrypted to plain (`image
// decrypt`, the data moving down over the header). The work is a fixed
// list of steps, each of which reads a source range and writes a
// destination range of the image; before a step writes, the destination's
// old bytes are copied into a journal beside the image, so a step cut off
// at any byte is put back and done again. The journal's format:
//
//   .NAME.marovel-journal, mode 0600, in the image's folder
//   offset size field
//        0    8 magic "MAROVELJ"
//        8    4 journal version, 1
//       12    4 operation: 1 reencrypt, 2 encrypt, 3 decrypt; 4 encrypt
//               and 5 decrypt with a detached header (`--header-file`)
//       16    8 data length in bytes (the virtual disk's; a multiple of 4096)
//       24    8 chunk size in bytes (a multiple of 4096): the most one step moves
//       32    4 operations 4 and 5: the length P of the header file's
//               absolute path (1 to 4000); otherwise zero
//       36    P that path, UTF-8, no NUL
//     36+P    . reserved, zero, up to 4064
//     4064   32 SHA-256 of bytes 0..4063
//     4096 4096 the header area before the operation (zero for encrypt):
//               the old data key, wrapped under the image's slots
//     8192 4096 the header area after it (zero for decrypt): the new data
//               key, wrapped under the same slots
//    12288  512 progress record A, used by even steps
//    12800  512 progress record B, used by odd steps
//    16384 4096 the saved block: encrypt, disk block 0 in the clear (its
//               place in the image is taken by the in-progress header);
//               decrypt, disk block 0 as ciphertext (its place is the
//               destination of step 0); reencrypt, zero
//    20480    C copy area A (C = the chunk size), for even steps
//  20480+C    C copy area B, for odd steps
//
//   A progress record:
//        0    8 magic "MAROVELP"
//        8    8 sequence number: the step in flight plus one
//       16    8 the step in flight, k; k equal to the number of steps: all done
//       24    8 that step's destination: byte offset in the image
//       32    8 its length in bytes (0 when all is done)
//       40   32 SHA-256 of the copy area's first `length` bytes: the
//               destination's bytes before step k wrote anything
//       72  408 reserved, zero
//      480   32 SHA-256 of bytes 0..479
//
// The valid record with the highest sequence number tells where the work
// stands: steps before k are done, step k may be partly written and is
// put back from its copy area first, steps after k are untouched. No
// valid record: nothing was written yet. The steps, for a disk of L bytes
// and chunk C, blocks counted from the disk's start:
//   reencrypt: [0, C), [C, 2C), ... each read at 4096 + b, decrypted under
//              the old key, encrypted under the new one, written back in
//              place. So disk bytes before the step in flight are under the
//              new key, those after it under the old one.
//   encrypt:   from the end down: [b, b+C) for b = the last multiple of C
//              below L, then b - C, ... 0; read in the clear at b (disk
//              block 0 from the saved block), written encrypted at 4096 + b.
//   decrypt:   [4096, 4096+C), ... to L, then disk block 0 last; read at
//              4096 + b (block 0 from the saved block), written in the
//              clear at b; at the end the file is cut to L.
//   encrypt and decrypt with a detached header (4, 5): the data does not
//              move: [0, C), [C, 2C), ... each read at b, encrypted or
//              decrypted, written back at b; no saved block.
// While the work is in progress the image's header carries state 1
// (reencrypt), 2 (encrypt) or 3 (decrypt), so nothing mounts it; at the
// end the header after the operation is written (reencrypt, encrypt) or
// the file cut (decrypt), and the journal removed. With a detached header
// the state is in the header file (made new by encrypt, after the journal),
// the image itself is headerless all along (the journal beside it keeps
// it from being mounted as plain), and at the end of a decryption the
// header file is removed before the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/image/image_file.h"
#include "cli/image/key_wrap.h"

namespace marovel::image {

enum class Conversion : uint32_t { Reencrypt = 1, Encrypt = 2, Decrypt = 3 };

// An image's header area, its first 4096 bytes. The in-place conversions
// keep the data right after it (reencrypt and decrypt refuse any other data
// offset; encrypt gives its header this one), so it is also their data's
// offset in the image.
constexpr size_t kHeaderAreaBytes = 4096;
constexpr uint64_t kDefaultChunkBytes = uint64_t{1} << 20;

struct ConversionPlan {
    Conversion operation = Conversion::Reencrypt;
    uint64_t dataLength = 0;
    uint64_t chunkBytes = kDefaultChunkBytes;
    std::vector<uint8_t> sourceHeader;  // kHeaderAreaBytes, or empty (encrypt)
    std::vector<uint8_t> targetHeader;  // kHeaderAreaBytes, or empty (decrypt)
    // Encrypt and decrypt: the detached header's file, an absolute path;
    // empty when the header is in the image.
    std::string headerFile;
};

constexpr size_t kMaxHeaderFilePath = 4000;

std::string JournalPath(const std::string& image);
const char* ConversionName(Conversion operation);  // "reencrypt", "encrypt", "decrypt"

// The plan of an operation in progress, from its journal; nothing when the
// journal does not exist. Throws ImageFileError when it exists but is
// damaged or unreadable.
std::optional<ConversionPlan> ReadJournal(const std::string& image);

struct ConversionKeys {
    const ImageKey* source = nullptr;  // the old data key (reencrypt, decrypt)
    const ImageKey* target = nullptr;  // the new one (reencrypt, encrypt)
};

// Writes the journal (never over one), then marks the image in progress.
// `image` must be locked by the caller.
void StartConversion(OpenedImage& image, const ConversionPlan& plan, const ConversionKeys& keys);

// Carries the operation whose journal exists to its end, from wherever it
// stopped, and removes the journal. `progress` sees disk bytes done and
// in all. Throws ImageFileError.
void RunConversion(OpenedImage& image, const ConversionPlan& plan, const ConversionKeys& keys,
                   const std::function<void(uint64_t, uint64_t)>& progress);

}  // namespace marovel::image
