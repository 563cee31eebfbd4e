// Image files on the host: creating plain and encrypted images, and reading
// and rewriting the header of a passphrase-protected one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/image/header_v2.h"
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
    // Passphrase images: the header's format version, 1 (one passphrase)
    // or 2 (key slots; the passphrase in slot 0).
    uint16_t headerVersion = 1;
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
    uint16_t version = 0;               // the header's format version, when hasHeader
    std::optional<ImageHeader> header;  // a valid version-1 header
    std::optional<HeaderV2> headerV2;   // a valid version-2 header
    std::string problem;                // why a header with the magic did not parse

    bool Valid() const { return header.has_value() || headerV2.has_value(); }
    uint64_t DataOffset() const { return headerV2 ? headerV2->dataOffset : header->dataOffset; }
    uint64_t DataLength() const { return headerV2 ? headerV2->dataLength : header->dataLength; }
    // 0, or the operation in progress (a version-2 header's state).
    uint32_t State() const { return headerV2 ? headerV2->state : 0; }
};

// Looks at the front of an image: size, and the header if there is one.
ImageProbe ProbeImage(const std::string& path);

// Rewrites the header in place (the data is untouched) and syncs it.
void RewriteHeader(const std::string& path, const ImageHeader& header);
void RewriteHeader(const std::string& path, const HeaderV2& header);

// The header area as it stands: the first `length` bytes of the image.
std::vector<uint8_t> ReadHeaderArea(const std::string& path, size_t length);
// Writes `bytes` over the front of the image and syncs them.
void WriteHeaderArea(const std::string& path, std::span<const uint8_t> bytes);

// Writes `bytes` over the front of the image, keeping a copy of what they
// replace (as long as `bytes`) beside the image, in ".NAME.header-replaced"
// (mode 0600), until the new bytes are synced: a crash in between leaves
// the old header there to restore. Refuses when that copy already exists
// (an earlier replacement did not finish: look at it first). Returns
// nothing; throws ImageFileError.
void ReplaceHeaderArea(const std::string& path, std::span<const uint8_t> bytes);
std::string ReplacedHeaderCopyPath(const std::string& path);
// When that copy exists: a sentence saying so and how to restore it; else empty.
std::string UnfinishedHeaderChangeNote(const std::string& path);

// Writes `bytes` to a new file (mode 0600, never over an existing one) and
// syncs it.
void WriteNewSecretFile(const std::string& path, std::span<const uint8_t> bytes);

// An image opened read-write for a change of its data or size, with the
// user's own rights. Every failure throws ImageFileError.
class OpenedImage {
public:
    explicit OpenedImage(const std::string& path);
    ~OpenedImage();
    OpenedImage(const OpenedImage&) = delete;
    OpenedImage& operator=(const OpenedImage&) = delete;

    // Takes the whole-file OFD write lock that a mount holds too (read-only
    // mounts a read lock): false when another opener holds one, so the
    // image is mounted or open in another program.
    bool TryLockExclusive();
    void Read(uint64_t offset, std::span<uint8_t> bytes);  // all of them, or throws
    void Write(uint64_t offset, std::span<const uint8_t> bytes);
    void Sync();
    void Truncate(uint64_t size);
    uint64_t Size();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Reads `length` bytes at `offset` of a host file (the demo uses it to show
// what the image holds).
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, size_t length);

}  // namespace marovel::image
