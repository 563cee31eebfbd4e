// Stands in for platform/nt_base.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
