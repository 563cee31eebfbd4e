// Stands in for platform/io.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
