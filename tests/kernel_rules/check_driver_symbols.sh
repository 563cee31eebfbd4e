#!/usr/bin/env bash
# Checks that driver object files reference nothing but the platform's
# routines and the compiler's mem* helpers: no C++ runtime, no libc.
#   check_driver_symbols.sh NM PLATFORM_DIR OBJECT...
set -euo pipefail
nm_tool=$1
platform_dir=$2
shift 2

# Every routine the platform headers declare (NTSYSAPI or EXTERN_C).
allowed=$(grep -hoE '(NTSYSAPI|EXTERN_C)[^;]*' "$platform_dir"/*.h |
  grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*(\(|;|$)' | grep -oE '^[A-Za-z_][A-Za-z0-9_]*' |
  grep -vE '^(NTSYSAPI|EXTERN_C|NTAPI|NTSTATUS|VOID|PVOID|BOOLEAN|LONG|ULONG|LONG_PTR|KIRQL|WCHAR|PIRP|PDEVICE_OBJECT|PETHREAD|WDFQUEUE|WDFDRIVER|WDFOBJECT|DECLSPEC_NORETURN|DRIVER_INITIALIZE|PWDFDEVICE_INIT)$' |
  sort -u)
# Compiler helpers the platform's kernel provides: block moves and, on
# Windows x64, the stack probe of frames larger than a page; and the GOT
# anchor that the linker itself defines for position-independent code.
allowed=$(printf '%s\n%s\n' "$allowed" "memcpy memmove memset memcmp __chkstk _GLOBAL_OFFSET_TABLE_" | tr ' ' '\n' | sort -u)

# Archive listings put a "member.o:" line before each member's symbols.
defined=$("$nm_tool" --defined-only "$@" 2>/dev/null | grep -v ':$' | awk 'NF>=3 {print $3}' | sort -u)
undefined=$("$nm_tool" --undefined-only "$@" 2>/dev/null | grep -v ':$' | awk 'NF>=1 {print $NF}' | sort -u)
unresolved=$(comm -23 <(echo "$undefined") <(echo "$defined"))
bad=$(comm -23 <(echo "$unresolved" | sed '/^$/d') <(echo "$allowed"))

if [[ -n "$bad" ]]; then
  echo "driver objects reference symbols outside the platform:" >&2
  echo "$bad" >&2
  exit 1
fi
count=$(echo "$unresolved" | sed '/^$/d' | wc -l)
echo "driver objects reference $count platform routines and nothing else"
