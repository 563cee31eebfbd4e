// Stands in for platform/zw.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
