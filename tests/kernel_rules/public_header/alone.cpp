// A user-mode program that includes the public header and nothing else: it
// must compile, and bring none of the platform's names with it.
#include "control/marovel_public.h"

#if defined(CTL_CODE) || defined(C_ASSERT) || defined(NT_SUCCESS) || defined(FILE_DEVICE_UNKNOWN)
#error "the public header brought in a platform header"
#endif

// A client fills a record with its own text type.
MAROVEL_ASSERT(sizeof(MAROVEL_WCHAR) == sizeof(char16_t));

int MarovelPublicHeaderAlone()
{
    MAROVEL_DRIVE_MOUNT_REQUEST request = {};
    request.Size = MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE;
    request.DriveLetter = u'E';
    request.ImagePath[0] = u'\\';
    return MAROVEL_IOCTL_CARRIES_KEY(IOCTL_MAROVEL_MOUNT_DRIVE) ? static_cast<int>(request.Size) : 0;
}
