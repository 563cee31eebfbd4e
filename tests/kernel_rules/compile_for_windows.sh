#!/usr/bin/env bash
# Compiles every driver source for the Windows x64 target against platform/
# alone (objects only, no linking), then checks the objects' symbols. This
# keeps the driver free of Linux-isms and its types LLP64-correct, and, built
# as it would ship (-O2), its frames within 1 KiB of the 24 KiB kernel stack.
#   compile_for_windows.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$1
out=$2
clangxx=$(command -v clang++ || command -v clang++-14)
nm_tool=$(command -v llvm-nm || command -v llvm-nm-14)
mkdir -p "$out"
rm -f "$out"/*.obj
for f in "$src"/driver/*.cpp "$src"/control/*.cpp "$src"/disk/*.cpp "$src"/teardown/*.cpp; do
  obj="$out/$(basename "$(dirname "$f")")_$(basename "${f%.cpp}").obj"
  "$clangxx" --target=x86_64-pc-windows-msvc -std=c++17 -ffreestanding -fno-exceptions -fno-rtti \
    -nostdinc -O2 -Wall -Wextra -Werror -Wframe-larger-than=1024 -I"$src/platform" -I"$src" -c "$f" -o "$obj"
done
"$(dirname "$0")/check_driver_symbols.sh" "$nm_tool" "$src/platform" "$out"/*.obj
