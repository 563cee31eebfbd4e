// Stands in for platform/disk_ioctl.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
