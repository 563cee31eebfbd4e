// Stands in for platform/se.h in the MinGW-declared compile.
#pragma once
#include "mingw_kernel.h"
