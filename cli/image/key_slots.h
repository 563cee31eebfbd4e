// The key slots of a version-2 header: sealing the data key into a slot
// under a passphrase or a key file, opening a slot, and the header MAC that
// whoever holds the data key computes over the whole header.
#pragma once

#include <optional>

#include "cli/image/header_v2.h"
#include "cli/image/key_wrap.h"

namespace marovel::image {

// What unlocks a slot: a passphrase (passphrase slots) or the 32 bytes of
// a key file (key-file slots, recovery keys among them).
struct SlotSecret {
    SlotKind kind = SlotKind::Passphrase;
    SecretBytes bytes;
};

// A slot holding `key` under `secret`: fresh salt and nonce, the time now.
// `header` supplies the fixed fields the tag covers. Throws
// std::runtime_error when libcrypto fails.
KeySlot SealSlot(const HeaderV2& header, const ImageKey& key, const SlotSecret& secret,
                 const ScryptParameters& parameters);

// Opens slot `index` with `secret`; false for a wrong secret, a slot of the
// other kind or an empty one. *key is set only on success.
bool OpenSlot(const HeaderV2& header, size_t index, const SlotSecret& secret, ImageKey* key);

// The header MAC for `header` under the data key, and whether the header's
// own MAC matches it.
std::array<uint8_t, 32> ComputeHeaderMac(const HeaderV2& header, const ImageKey& key);
bool HeaderMacMatches(const HeaderV2& header, const ImageKey& key);

// Which slots to try: all of them in order, or one; and a slot that may not
// be the one that opens (the slot being removed).
struct SlotChoice {
    std::optional<size_t> only;
    std::optional<size_t> excluded;
};

enum class UnlockStatus { Unlocked, WrongSecret, Altered };
struct UnlockResult {
    UnlockStatus status = UnlockStatus::WrongSecret;
    size_t slot = 0;  // the slot that opened, when Unlocked
};

// Tries the slots of the secret's kind in order; a slot that opens but
// whose key does not match the header MAC means the header was altered.
UnlockResult UnlockV2(const HeaderV2& header, const SlotSecret& secret, const SlotChoice& choice, ImageKey* key);

// The version-2 header holding what a version-1 header holds: its data
// window, and its key in slot 0 under the same passphrase (re-sealed,
// because the tag covers other fields now).
HeaderV2 UpgradedHeader(const ImageHeader& v1, const ImageKey& key, const SecretBytes& passphrase);

}  // namespace marovel::image
