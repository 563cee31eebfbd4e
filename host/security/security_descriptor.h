// Security descriptors parsed from SDDL and the access check against them.
// SIDs are kept as strings: the well-known aliases (SY, BA, WD, AU, RC) and
// explicit "S-1-..." forms; a host user is S-1-22-1-<uid> and a host group
// S-1-22-2-<gid>, the customary mapping of Unix ids to SIDs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "host/security/identity.h"

namespace host::security {

struct Ace {
    bool allow = true;     // A: allow, D: deny
    ACCESS_MASK mask = 0;  // as written (generic bits not yet mapped)
    std::string sid;       // "SY", "BA", "WD", "S-1-22-1-1000", ...
};

struct SecurityDescriptor {
    bool daclProtected = false;  // D:P
    std::vector<Ace> dacl;
    std::u16string sddl;  // the text it was parsed from
};
using SecurityDescriptorPtr = std::shared_ptr<const SecurityDescriptor>;

// The generic mapping of files and devices.
extern const GENERIC_MAPPING kFileGenericMapping;

// Parses "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)..." (rights as two-letter codes or
// 0x hex, SIDs as aliases or S-1-... strings). STATUS_INVALID_PARAMETER on
// text it cannot parse.
NTSTATUS ParseSddl(std::u16string_view sddl, SecurityDescriptorPtr* descriptor);

// TRUE when `who` holds `sid` (SYSTEM holds SY, BA, WD, AU; an administrator
// BA, WD, AU and its user and group SIDs; a user WD, AU and its user and
// group SIDs; nobody here is restricted, so nobody holds RC).
bool HoldsSid(const Identity& who, std::string_view sid);

// The user SID of an identity: "SY" for the system, S-1-22-1-<uid> otherwise.
std::string UserSidOf(const Identity& who);

// Maps `desired` through `mapping` and grants it when the DACL allows every
// bit to a SID `who` holds and denies none (MAXIMUM_ALLOWED grants what is
// allowed). STATUS_ACCESS_DENIED otherwise. *granted is the mapped access.
// As on the platform, the ACEs are taken in order and the first ACE that
// names a bit for a held SID decides it (so a deny placed after an allow of
// the same bit does not take it back); a request for no access at all is
// granted with nothing. *granted is 0 on failure.
NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Identity& who, ACCESS_MASK desired,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* granted);

}  // namespace host::security
