# Software adapter for scripts/testnet (sourced by it): `up` starts
# quor_softadapter with one board per dut namespace, `down` stops it, `env`
# adds the node directory.
#
#   board 0: TAP qsa0 in dut holding DUT_IP, wire end wire0
#   board 1: TAP qsa1 in dut2 holding DUT2_IP, wire end wire1 (--boards 2)
#
# QEL_SOFTADAPTER names the daemon binary (default: the release build tree);
# QEL_SOFTADAPTER_ARGS adds daemon options (for example --poll=spin or
# --impair to-wire:drop=10000 --seed 7). Its log: $state_dir/softadapter.log.

adapter_bin() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  echo "${QEL_SOFTADAPTER:-$root/build/release/platform/softadapter/quor_softadapter}"
}

# The daemon this network started, alive: not a zombie left unreaped, nor
# another process that took its pid since (its command line names this
# network's node directory).
adapter_running() {
  local pid stat
  pid=$(cat "$state_dir/softadapter.pid" 2>/dev/null) || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z && ${stat:0:1} != X ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$state_dir/dev"
}

start_adapter() {
  if ! adapter_running; then
    launch_adapter
  fi
  ip -n "$(ns_of dut)" addr replace "$dut_ip/$prefix_len" brd + dev qsa0
  if (($(saved_boards) == 2)); then
    ip -n "$(ns_of dut2)" addr replace "$dut2_ip/$prefix_len" brd + dev qsa1
  fi
}

# Starts the daemon and waits for its word that its TAPs and nodes are in
# place (--ready-fd): the node files of a daemon that died are still there,
# and its TAPs may not be gone yet, so neither says the new one is up.
launch_adapter() {
  local bin boards dev args=() b ready line=
  bin=$(adapter_bin)
  [[ -x $bin ]] || die "no $bin: build first (or set QEL_SOFTADAPTER)"
  boards=$(saved_boards)
  dev=$state_dir/dev
  mkdir -p "$dev"
  for ((b = 0; b < boards; b++)); do
    local d
    d=$(ns_of dut)
    ((b == 1)) && d=$(ns_of dut2)
    args+=(--board "dut=$d,wire=$(ns_of wire),wire-if=wire$b,tap=qsa$b,mac=02:51:53:00:00:0$((b + 1))")
  done
  ready=$state_dir/ready
  rm -f "$ready"
  mkfifo -m 600 "$ready"
  # shellcheck disable=SC2086  # QEL_SOFTADAPTER_ARGS is a list of words
  setsid ip netns exec "$(ns_of wire)" "$bin" --dev-dir "$dev" "${args[@]}" --ready-fd 3 \
    ${QEL_SOFTADAPTER_ARGS:-} </dev/null >"$state_dir/softadapter.log" 2>&1 3>"$ready" &
  echo $! >"$state_dir/softadapter.pid"
  # End of file when it exits before its word; at most 30 s otherwise.
  read -r -t 30 line <"$ready" || true
  rm -f "$ready"
  if [[ $line != ready ]]; then
    adapter_running && kill -KILL "$(cat "$state_dir/softadapter.pid")" 2>/dev/null
    rm -f "$state_dir/softadapter.pid"
    die "quor_softadapter did not start: $(cat "$state_dir/softadapter.log")"
  fi
}

stop_adapter() {
  local pid i
  if ! adapter_running; then
    rm -f "$state_dir/softadapter.pid"
    return 0
  fi
  pid=$(cat "$state_dir/softadapter.pid")
  if kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 100; i++)); do
      adapter_running || break
      sleep 0.05
    done
    adapter_running && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$state_dir/softadapter.pid"
}

adapter_env() {
  printf '%s=%s\n' QUOR_DEV_DIR "$state_dir/dev"
}
