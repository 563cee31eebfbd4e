# How the install scripts write under a prefix; source it:
#   source "$root/scripts/lib/privilege.bash"
#
#   choose_sudo PATH
#       Sets the array sudo_cmd to what writes at PATH: nothing for root or
#       where the nearest existing folder of PATH is writable (an ordinary
#       user's own prefix, ~/.local), else (sudo). Fails, saying why, when
#       sudo is needed and not installed.

choose_sudo() {
  local at=$1
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] && return 0
  while [[ ! -e $at && $at == */* ]]; do
    at=${at%/*}
    at=${at:-/}
  done
  [[ -e $at ]] || at=.
  [[ -d $at && -w $at ]] && return 0
  if ! command -v sudo >/dev/null; then
    echo "$(basename "$0"): $1 is not writable by $(id -un) and sudo is not installed:" \
      "run this as root, or give a PREFIX of your own (such as ~/.local)" >&2
    return 1
  fi
  sudo_cmd=(sudo)
}
