#!/usr/bin/env bash
# nbdcopy of SIZE (default 256M) into and out of an encrypted Marovel disk's
# NBD export, next to qemu-nbd serving a LUKS image (aes-128, cbc, plain64)
# of the same size, both on Unix sockets and both copies with --flush, and
# the ratio of the two. Run after './scripts/build plain'.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
marovel=$root/build/cli/marovel
source "$root/scripts/lib/processes.bash"
size=${1:-256M}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/marovel-nbd-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
m() { "$marovel" --socket "$work/daemon.sock" "$@"; }
seconds() { local start=$EPOCHREALTIME; "$@" >/dev/null; awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

head -c "$size" /dev/urandom >"$work/data.bin"
printf 'bench passphrase\n' >"$work/passphrase"

start_daemon "$marovel" "$work/daemon.sock" "$work/daemon.log"
pids+=("$daemon_pid")
m image create "$work/marovel.img" --size "$size" --encrypt --passphrase-file "$work/passphrase" --kdf-log2n 14 >/dev/null
m mount "$work/marovel.img" --drive E --passphrase-file "$work/passphrase" >/dev/null
"$marovel" --socket "$work/daemon.sock" export E: --unix "$work/marovel.sock" >"$work/export.out" 2>&1 &
pids+=("$!")
wait_for "grep -q 'Press Ctrl-C' '$work/export.out'"

qemu-img create -q -f luks --object secret,id=s0,data=benchpass \
  -o key-secret=s0,cipher-alg=aes-128,cipher-mode=cbc,ivgen-alg=plain64,iter-time=10 "$work/luks.img" "$size"
qemu-nbd --persistent --socket "$work/qemu.sock" --object secret,id=s0,data=benchpass --shared=4 \
  --image-opts "driver=luks,key-secret=s0,file.filename=$work/luks.img" &
pids+=("$!")
wait_for "[[ -S '$work/qemu.sock' ]]"

marovel_in=$(seconds nbdcopy --flush "$work/data.bin" "nbd+unix:///?socket=$work/marovel.sock")
marovel_out=$(seconds nbdcopy "nbd+unix:///?socket=$work/marovel.sock" "$work/marovel-back.bin")
qemu_in=$(seconds nbdcopy --flush "$work/data.bin" "nbd+unix:///?socket=$work/qemu.sock")
qemu_out=$(seconds nbdcopy "nbd+unix:///?socket=$work/qemu.sock" "$work/qemu-back.bin")
cmp "$work/data.bin" "$work/marovel-back.bin"
cmp "$work/data.bin" "$work/qemu-back.bin"

printf 'nbdcopy of %s, Unix sockets, %d cores\n' "$size" "$(nproc)"
printf '%-34s %8s %8s\n' "" "into" "out of"
printf '%-34s %7.2fs %7.2fs\n' "Marovel export (encrypted disk)" "$marovel_in" "$marovel_out"
printf '%-34s %7.2fs %7.2fs\n' "qemu-nbd, LUKS aes-128-cbc-plain64" "$qemu_in" "$qemu_out"
printf '%-34s %7sx %7sx\n' "Marovel / qemu-nbd (time)" "$(ratio "$marovel_in" "$qemu_in")" \
  "$(ratio "$marovel_out" "$qemu_out")"
