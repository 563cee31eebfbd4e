/* A C program that includes the public header and nothing else. */
#include "control/marovel_public.h"

#if defined(CTL_CODE) || defined(C_ASSERT) || defined(NT_SUCCESS) || defined(FILE_DEVICE_UNKNOWN)
#error "the public header brought in a platform header"
#endif

int MarovelPublicHeaderAlone(void);

int MarovelPublicHeaderAlone(void)
{
    MAROVEL_VOLUME_UNMOUNT_REQUEST request = {0};
    request.Size = MAROVEL_VOLUME_UNMOUNT_SIZE;
    request.MountPoint[0] = (MAROVEL_WCHAR)'\\';
    return MAROVEL_IOCTL_MOUNTS_OR_UNMOUNTS(IOCTL_MAROVEL_UNMOUNT_VOLUME) ? (int)request.Size : 0;
}
