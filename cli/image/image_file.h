// Image files on the host: creating plain and encrypted images, and reading
// and rewriting the header of a passphrase-protected one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/image/image_header.h"
#include "cli/image/key_wrap.h"

namespace marovel::image {

// A failure on the image file itself; `error` is the errno when there is one.
struct ImageFileError : std::runtime_error {
    ImageFileError(const std::string& what, int errorNumber = 0) : std::runtime_error(what), error(errorNumber) {}
    int error;
};

enum class ImageKind { Plain, Passphrase, RawKey };

struct CreateImageOptions {
    std::string path;
    uint64_t size = 0;  // bytes of virtual disk, a multiple of 4096
    ImageKind kind = ImageKind::Plain;
    // Passphrase images: the key is wrapped under this passphrase.
    const SecretBytes* passphrase = nullptr;
    ScryptParameters scrypt;
    // Passphrase and raw-key images: the data key (random for a new image).
    const ImageKey* key = nullptr;
    // Encrypted images: write encrypted zeros over the whole data region.
    // Without it the region is left sparse, and blocks never written read
    // as random bytes (as a cryptsetup volume's do).
    bool fill = true;
    // Called while the encrypted zeros are written: bytes done, bytes in all.
    std::function<void(uint64_t, uint64_t)> progress;
    // Called once the data is written, before the final sync.
    std::function<void()> syncing;
};

// Creates the file (never overwrites one). A plain image is a sparse file of
// `size` bytes. An encrypted image's data region is written as encrypted
// zeros unless `fill` is false; a passphrase image has its header in front,
// data at 4096. The image is made under a temporary name in the same folder
// and takes its own name only once complete and synced, so an image under
// its name is always whole; a failure, SIGINT or SIGTERM removes the
// temporary file.
void CreateImage(const CreateImageOptions& options);

struct ImageProbe {
    uint64_t fileSize = 0;
    bool hasHeader = false;             // the file starts with the header's magic
    std::optional<ImageHeader> header;  // parsed, when hasHeader and it is valid
    std::string problem;                // why a header with the magic did not parse
};

// Looks at the front of an image: size, and the header if there is one.
ImageProbe ProbeImage(const std::string& path);

// Rewrites the header in place (the data is untouched) and syncs it.
void RewriteHeader(const std::string& path, const ImageHeader& header);

// Reads `length` bytes at `offset` of a host file (the demo uses it to show
// what the image holds).
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, size_t length);

}  // namespace marovel::image
