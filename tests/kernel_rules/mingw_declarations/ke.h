// Stands in for platform/ke.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
