#!/usr/bin/env bash
# The daemon still serves an ordinary user's image in a home folder under
# the restrictions of marovel.service, applied without systemd (which is not
# running here): the unit's CapabilityBoundingSet and NoNewPrivileges through
# setpriv, LimitCORE and LimitNOFILE through prlimit, UMask, PrivateNetwork
# as a network namespace, ProtectSystem=full and ProtectKernelTunables as
# read-only bind mounts and ProtectProc=invisible as a /proc mounted with
# hidepid=invisible, in a mount namespace (unshare). The seccomp and
# address-family filters need systemd itself and are not applied here.
#   hardened_unit_check.sh MAROVEL UNIT-TEMPLATE
# Exits 77 (skipped) without root or the tools.
set -euo pipefail
marovel=$1
unit=$2
skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to start a root daemon under the unit's restrictions"
for tool in unshare setpriv prlimit mount; do
  command -v "$tool" >/dev/null || skip "needs $tool (util-linux)"
done
[[ -d /home ]] || skip "no /home"

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
caps=$(setting CapabilityBoundingSet)
nofile=$(setting LimitNOFILE)
umask_value=$(setting UMask)
# What this check applies must be what the unit says; a unit without these
# settings is not the one this check was written for.
[[ -n $caps && $(setting NoNewPrivileges) == yes && $(setting ProtectSystem) == full &&
   $(setting PrivateNetwork) == yes && $(setting ProtectKernelTunables) == yes &&
   $(setting LimitCORE) == 0 && $(setting ProtectProc) == invisible && -n $nofile && -n $umask_value ]] ||
  { echo "FAIL: $unit lacks a setting this check applies"; exit 1; }
# Raising the hard limit needs CAP_SYS_RESOURCE, which a container may lack:
# then the highest limit this machine allows.
hard=$(ulimit -Hn)
if [[ $hard != unlimited && $hard -lt $nofile ]]; then
  echo "note: LimitNOFILE=$nofile applied as $hard, this machine's hard limit"
  nofile=$hard
fi
bounding=-all
for cap in $caps; do
  cap=${cap#CAP_}
  bounding+=",+${cap,,}"
done

user=1001
run_dir=$(mktemp -d /tmp/marovel-unit-check-XXXXXX)
home=$(mktemp -d /home/marovel-unit-check-XXXXXX)
daemon_pid=
cleanup() {
  [[ -n $daemon_pid ]] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" || true
  rm -rf "$run_dir" "$home"
}
trap cleanup EXIT
chmod 0755 "$run_dir"
chown "$user:$user" "$home"
chmod 0700 "$home"
socket=$run_dir/daemon.sock

# The daemon, as systemd would start it with the unit's options.
unshare --mount --net --propagation private -- sh -c '
  set -e
  mount -t proc -o hidepid=invisible proc /proc
  for folder in /usr /boot /efi /etc; do
    [ -d "$folder" ] || continue
    mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder"
  done
  for folder in /proc/sys /sys; do
    mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder"
  done
  umask "$5"
  # Limits first, as systemd sets them: raising one needs a capability
  # the bounding set then takes away.
  exec prlimit --core=0 --nofile="$2" -- \
    setpriv --no-new-privs --bounding-set "$1" --inh-caps=-all -- "$3" daemon --socket "$4"
' hardened "$bounding" "$nofile" "$marovel" "$socket" "$umask_value" >"$run_dir/daemon.log" 2>&1 &
daemon_pid=$!
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups -- "$marovel" --socket "$socket" "$@"; }
for _ in $(seq 600); do
  as_user list >/dev/null 2>&1 && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "FAIL: the daemon ended:"; cat "$run_dir/daemon.log"; exit 1; }
  sleep 0.1
done

fail() { echo "FAIL: $*"; echo "--- daemon log"; cat "$run_dir/daemon.log"; exit 1; }
grep -q "CapBnd:.*" "/proc/$daemon_pid/status" || fail "no daemon process"
expected=$(setpriv --bounding-set "$bounding" -- grep CapBnd /proc/self/status)
[[ $(grep CapBnd "/proc/$daemon_pid/status") == "$expected" ]] || fail "the daemon runs with other capabilities"
grep -q "^NoNewPrivs:.*1" "/proc/$daemon_pid/status" || fail "no_new_privs is not set"

# The user's encrypted image in their home folder: created, mounted
# read-write, written and read back through the daemon, unmounted.
image=$home/disk.img
echo "unit check passphrase" > "$home/pass"
chown "$user:$user" "$home/pass"
chmod 0600 "$home/pass"
as_user image create "$image" --size 1M --encrypt --kdf-log2n 12 --passphrase-file "$home/pass" ||
  fail "image create"
as_user mount "$image" --drive E --passphrase-file "$home/pass" || fail "mount of an image in a home folder"
head -c 65536 /dev/urandom > "$run_dir/data"
chmod 0644 "$run_dir/data"
as_user write E: --offset 4096 -i "$run_dir/data" || fail "write"
as_user read E: --offset 4096 --length 65536 > "$run_dir/back" || fail "read"
cmp "$run_dir/data" "$run_dir/back" || fail "the data read back differs"
as_user unmount E: || fail "unmount"
# Root as a client opens the same image as itself, in a folder only the user
# may enter: what CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are kept for.
"$marovel" --socket "$socket" mount "$image" --drive F --passphrase-file "$home/pass" ||
  fail "root's mount of a user's image"
"$marovel" --socket "$socket" unmount F: || fail "root's unmount"
echo "the hardened daemon served an image in $home (bounding set $bounding)"
