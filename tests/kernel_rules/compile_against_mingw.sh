#!/usr/bin/env bash
# Checks the driver and platform/ against an independent declaration of the
# kernel's interface: Debian's MinGW-w64 DDK headers (mingw-w64-x86-64-dev).
#  1. Compiles every driver source for the Windows x64 target with the
#     kernel's declarations taken from those headers (mingw_declarations/
#     stands in for platform/'s kernel headers); only the framework's and
#     CNG's declarations, which MinGW-w64 lacks, still come from platform/.
#  2. Compiles, against the same headers, static assertions generated from
#     platform/'s kernel headers: every routine's type, typedef, enumerator,
#     constant and record must mean there what it means in platform/.
#   compile_against_mingw.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
mingw=/usr/share/mingw-w64/include
if [[ ! -f "$mingw/ddk/ntifs.h" ]]; then
  echo "$mingw/ddk/ntifs.h is missing: install mingw-w64-x86-64-dev (scripts/ensure-packages does)" >&2
  exit 1
fi
clangxx=$(command -v clang++ || command -v clang++-14)
resource=$("$clangxx" -print-resource-dir)

# The include folder: the stand-ins for the kernel headers, and platform/'s
# framework and CNG headers beside them, so that their own includes of
# "io.h" and "nt_base.h" reach the stand-ins too.
rm -rf "$out"
mkdir -p "$out/include" "$out/objects"
cp "$here"/mingw_declarations/*.h "$out/include/"
cp "$src/platform/kmdf.h" "$src/platform/cng.h" "$out/include/"

mingw_flags=(--target=x86_64-w64-windows-gnu -std=c++17 -ffreestanding -fno-exceptions -fno-rtti
  -nostdinc -isystem "$resource/include" -isystem "$mingw" -isystem "$mingw/ddk"
  -O2 -Wall -Wextra -Werror -ferror-limit=0)

# As the driver would ship, and with its frames within 1 KiB of the kernel
# stack, as in the compile against platform/.
count=0
for f in "$src"/driver/*.cpp "$src"/control/*.cpp "$src"/disk/*.cpp "$src"/teardown/*.cpp; do
  obj="$out/objects/$(basename "$(dirname "$f")")_$(basename "${f%.cpp}").obj"
  "$clangxx" "${mingw_flags[@]}" -Wframe-larger-than=1024 -I"$out/include" -I"$src" -c "$f" -o "$obj"
  count=$((count + 1))
done
echo "$count driver sources compile against MinGW-w64's kernel declarations"

# What platform/'s kernel headers declare, as the Windows target sees them.
kernel_headers=(nt_base ke io zw pool rtl_string se disk_ioctl)
for h in "${kernel_headers[@]}"; do echo "#include \"$h.h\""; done >"$out/platform_all.cpp"
platform_flags=(--target=x86_64-pc-windows-msvc -std=c++17 -ffreestanding -nostdinc -I"$src/platform")
"$clangxx" "${platform_flags[@]}" -fsyntax-only -Xclang -ast-dump "$out/platform_all.cpp" >"$out/platform.ast"

# Record layouts are dumped only for records whose layout is computed.
{
  cat "$out/platform_all.cpp"
  grep -oE "^\|-CXXRecordDecl 0x[0-9a-f]+ (prev 0x[0-9a-f]+ )?<[^>]*> [^ ]+ (struct|union) _[A-Za-z0-9_]+ definition$" "$out/platform.ast" |
    awk '{print "static_assert(sizeof(" $(NF-1) ") > 0);"}'
} >"$out/platform_layouts.cpp"
"$clangxx" "${platform_flags[@]}" -fsyntax-only -Xclang -fdump-record-layouts "$out/platform_layouts.cpp" \
  >"$out/platform.layouts"

# Object-like macros platform/ defines, each with its full expansion.
"$clangxx" "${platform_flags[@]}" -E -dM "$out/platform_all.cpp" >"$out/platform.macros"
: >"$out/empty.cpp"
"$clangxx" "${platform_flags[@]}" -E -dM "$out/empty.cpp" >"$out/compiler.macros"
grep -vxFf "$out/compiler.macros" "$out/platform.macros" | awk '$2 ~ /^[A-Za-z_][A-Za-z0-9_]*$/ {print $2}' |
  sort -u >"$out/macro.names"
{
  cat "$out/platform_all.cpp"
  awk '{print "\"" $1 "\" = " $1}' "$out/macro.names"
} >"$out/macro_expansions.cpp"
"$clangxx" "${platform_flags[@]}" -E -P "$out/macro_expansions.cpp" | sed -n 's/^"\([A-Za-z0-9_]*\)" = /\1 = /p' \
  >"$out/macro.values"

{
  echo '#include "mingw_kernel.h"'
  "$here/declaration_checks.pl" "$out/platform.ast" "$out/platform.layouts" "$out/macro.values" \
    "$here/mingw_declarations/known_differences.txt"
} >"$out/declaration_checks.cpp"
"$clangxx" "${mingw_flags[@]}" -I"$out/include" -fsyntax-only "$out/declaration_checks.cpp"
# A dump the generator no longer reads would give no checks and pass.
for kind in routine typedef enumerator constant member record; do
  if ! grep -q "\"$kind [A-Za-z_]" "$out/declaration_checks.cpp"; then
    echo "no $kind of platform/ was compared: has clang's dump format changed?" >&2
    exit 1
  fi
done
checks=$(grep -c '^static_assert' "$out/declaration_checks.cpp")
{
  echo '#include "mingw_kernel.h"'
  awk '{print "#if !defined(" $1 ")\nunchecked " $1 "\n#endif"}' "$out/macro.names"
} >"$out/unchecked.cpp"
unchecked=$("$clangxx" "${mingw_flags[@]}" -I"$out/include" -E -P "$out/unchecked.cpp" | awk '$1 == "unchecked" {printf " %s", $2}')
echo "$checks declarations of platform/ agree with MinGW-w64's"
if [[ -n "$unchecked" ]]; then
  echo "platform/ constants MinGW-w64 does not define (unchecked):$unchecked"
fi
