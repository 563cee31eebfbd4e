# Shell functions the scripts share for the processes they start; source it:
#   source "$root/scripts/lib/processes.bash"
#
#   wait_for CONDITION
#       A readiness wait for another process: evaluates CONDITION every
#       0.1 s, for a minute at most; fails if it never holds.
#   start_daemon MAROVEL SOCKET LOG [DAEMON-OPTION...]
#       Starts `MAROVEL --socket SOCKET daemon DAEMON-OPTION...` in the
#       background with its output in LOG and returns once the daemon says
#       it listens, its pid in daemon_pid. Fails, the daemon gone, if it ends
#       first or says nothing for a minute.

wait_for() {
  local _
  for _ in $(seq 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

start_daemon() {
  local marovel=$1 socket=$2 log=$3
  shift 3
  local fifo word=""
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/marovel-ready-XXXXXX") && mkfifo -m 600 "$fifo" || return 1
  # The ready pipe is the child's first redirection, so whatever fails after
  # it closes the pipe and ends the read below instead of leaving it waiting.
  "$marovel" --socket "$socket" daemon "$@" --ready-fd 3 3>"$fifo" </dev/null >"$log" 2>&1 &
  daemon_pid=$!
  read -r -t 60 word <"$fifo" || true
  rm -f "$fifo"
  [[ $word == ready ]] && return 0
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  return 1
}
