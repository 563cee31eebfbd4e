// What the image commands share: turning image-file failures into exit
// codes, describing KDF parameters, and unlocking an image with the
// secret the user gave.
#pragma once

#include <string>

#include "cli/commands/commands.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "cli/ui/json_type.h"

namespace marovel::commands {

[[noreturn]] void FailOnFile(const image::ImageFileError& error);
std::string DescribeScrypt(const image::ScryptParameters& parameters);
// "2027-01-02 03:04:05 UTC"
std::string FormatUtc(uint64_t seconds);

// The image's probe; a file that cannot be read fails the command.
image::ImageProbe ProbeOrFail(const std::string& path);
// Fails unless the image has a valid header; `purpose` ends the refusal
// ("so it has no key slots").
void RequireHeader(const image::ImageProbe& probe, const std::string& path, const std::string& purpose);

// A sentence saying which in-place operation of the image was cut off and
// how to resume it; empty when none is.
std::string ConversionInProgress(const image::ImageProbe& probe, const std::string& path);
// Fails when one is (RequireHeader checks it too).
void RequireNoConversion(const image::ImageProbe& probe, const std::string& path);

// Fails when `probe` is of a detached header (`--header-file`), which
// holds no data: `path` was given where its image belongs.
void RefuseDetachedHeader(const image::ImageProbe& probe, const std::string& path);
// The probe of `headerFile`, the detached header of the headerless image
// `path` (probed as `imageProbe`): a valid version-2 header marked
// detached, and no conversion under way. Fails otherwise, changing nothing.
image::ImageProbe ProbeDetachedHeader(const image::ImageProbe& imageProbe, const std::string& path,
                                      const std::string& headerFile);

// The secret `unlock` names: its key file, else a passphrase (prompted for
// with `prompt` when no descriptor or file is given).
image::SlotSecret ObtainSecret(const ImageUnlock& unlock, const std::string& prompt);

struct Unlocked {
    image::ImageKey key;
    size_t slot = 0;
};
// Unlocks with the user's secret, never with slot `excluded`; fails with
// the reason, ending "; nothing was changed".
Unlocked UnlockOrFail(const image::ImageProbe& probe, const std::string& path, const ImageUnlock& unlock,
                      std::optional<size_t> excluded = std::nullopt);

// The slots in use, for image info and image key list: never key material.
ui::Json SlotTableJson(const image::HeaderV2& header);
std::string SlotTableText(const image::HeaderV2& header, const std::string& indent);

}  // namespace marovel::commands
