// Unlocking either header version (see image_unlock.h).
#include "cli/image/image_unlock.h"

#include <stdexcept>

namespace marovel::image {

UnlockResult UnlockImage(const ImageProbe& probe, const SlotSecret& secret, const SlotChoice& choice, ImageKey* key)
{
    if (probe.headerV2) {
        return UnlockV2(*probe.headerV2, secret, choice, key);
    }
    if (!probe.header) {
        throw std::invalid_argument("the image has no valid header to unlock");
    }
    // A version-1 header cannot tell an altered header from a wrong
    // passphrase: its one tag covers both.
    if (secret.kind != SlotKind::Passphrase || (choice.only && *choice.only != 0) ||
        (choice.excluded && *choice.excluded == 0)) {
        return {UnlockStatus::WrongSecret, 0};
    }
    if (UnwrapKey(*probe.header, secret.bytes, key) != UnwrapResult::Unlocked) {
        return {UnlockStatus::WrongSecret, 0};
    }
    return {UnlockStatus::Unlocked, 0};
}

}  // namespace marovel::image
