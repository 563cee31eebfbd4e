#!/usr/bin/env bash
# Compiles a C++ and a C translation unit that include control/marovel_public.h
# alone, with only the source root on the include path (no platform/), as a
# client program would: on this host with the build's compilers, and for the
# Windows x64 target with clang where it is installed.
#   compile_public_header.sh SOURCE_DIR CXX CC
set -euo pipefail
src=$1
cxx=$2
cc=$3
here=$(dirname "$0")/public_header
"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -I"$src" -fsyntax-only "$here/alone.cpp"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -I"$src" -fsyntax-only "$here/alone.c"
clangxx=$(command -v clang++ || command -v clang++-14 || true)
if [[ -n "$clangxx" ]]; then
  "$clangxx" --target=x86_64-pc-windows-msvc -std=c++17 -ffreestanding -nostdinc -Wall -Wextra -Werror \
    -I"$src" -fsyntax-only "$here/alone.cpp"
  # As the platform's own compiler sees it: none of GCC's and Clang's
  # predefined type macros, no __builtin_offsetof; _MSC_VER is the target's. C++ and C.
  msvc_view=(--target=x86_64-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -Wno-builtin-macro-redefined
             -U__UINT8_TYPE__ -U__UINT16_TYPE__ -U__UINT32_TYPE__ -U__UINT64_TYPE__ -U__SIZEOF_WCHAR_T__
             -U__GNUC__ -U__clang__ -I"$src" -fsyntax-only)
  # (C keeps __WCHAR_TYPE__: the stddef.h found here defines wchar_t with it.)
  "$clangxx" "${msvc_view[@]}" -U__WCHAR_TYPE__ -std=c++17 "$here/alone.cpp"
  "$clangxx" "${msvc_view[@]}" -x c -std=c11 "$here/alone.c"
fi
echo "the public header compiles alone"
