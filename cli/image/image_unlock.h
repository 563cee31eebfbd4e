// Unlocking an image's header, whichever its format version: a version-1
// header has one passphrase (slot 0); a version-2 header up to eight slots,
// tried in order.
#pragma once

#include "cli/image/image_file.h"
#include "cli/image/key_slots.h"

namespace marovel::image {

// `probe` must hold a valid header. For version 1 only a passphrase and
// slot 0 can open it.
UnlockResult UnlockImage(const ImageProbe& probe, const SlotSecret& secret, const SlotChoice& choice, ImageKey* key);

}  // namespace marovel::image
