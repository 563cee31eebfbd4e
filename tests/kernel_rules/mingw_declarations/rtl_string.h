// Stands in for platform/rtl_string.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
