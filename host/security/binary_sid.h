// SIDs in the platform's binary layout (revision, count, six-byte big-endian
// authority, 32-bit sub-authorities), as token queries return them.
#pragma once

#include <cstddef>
#include <optional>

#include "host/security/sid_text.h"
#include "se.h"

namespace host::security {

constexpr UCHAR kSidRevision = 1;

// The bytes a binary SID of `sid` takes.
std::size_t BinarySidLength(const SidValue& sid);
// Writes `sid` at `destination`, which holds BinarySidLength(sid) bytes.
void WriteBinarySid(const SidValue& sid, PISID destination);
// The value of a binary SID; nullopt when its revision is not 1 or it has
// more sub-authorities than the platform allows.
std::optional<SidValue> ReadBinarySid(const SID* sid);

}  // namespace host::security
