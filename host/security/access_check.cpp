// The access check of a requested access against a DACL.
#include "host/security/security_descriptor.h"

namespace host::security {
namespace {

constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

ACCESS_MASK MapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping)
{
    ACCESS_MASK mapped = mask & ~kGenericBits;
    if (mask & GENERIC_READ) {
        mapped |= mapping.GenericRead;
    }
    if (mask & GENERIC_WRITE) {
        mapped |= mapping.GenericWrite;
    }
    if (mask & GENERIC_EXECUTE) {
        mapped |= mapping.GenericExecute;
    }
    if (mask & GENERIC_ALL) {
        mapped |= mapping.GenericAll;
    }
    return mapped;
}

}  // namespace

const GENERIC_MAPPING kFileGenericMapping = {
    FILE_GENERIC_READ,
    FILE_GENERIC_WRITE,
    FILE_GENERIC_EXECUTE,
    FILE_ALL_ACCESS,
};

NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Identity& who, ACCESS_MASK desired,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* granted)
{
    if (granted == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *granted = 0;
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    const ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    if (!maximum && wanted == 0) {
        // An open for no access at all (to ask a device about itself) is not
        // checked: the platform grants it whatever the DACL says.
        return STATUS_SUCCESS;
    }

    // The ACEs are taken in order, and each bit is decided by the first ACE
    // that names it for a SID the caller holds: an allow after a deny of the
    // same bit does not grant it, nor does a deny after an allow take it away.
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;
    for (const Ace& ace : descriptor.dacl) {
        if (!HoldsSid(who, ace.sid)) {
            continue;
        }
        const ACCESS_MASK mask = MapGeneric(ace.mask, mapping);
        if (ace.allow) {
            allowed |= mask & ~denied;
        } else {
            denied |= mask & ~allowed;
        }
    }
    if ((wanted & ~allowed) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (maximum) {
        if (allowed == 0) {
            return STATUS_ACCESS_DENIED;  // nothing at all is allowed
        }
        *granted = allowed;
    } else {
        *granted = wanted;
    }
    return STATUS_SUCCESS;
}

}  // namespace host::security
