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
fi
echo "the public header compiles alone"
