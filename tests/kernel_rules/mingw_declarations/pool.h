// Stands in for platform/pool.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
