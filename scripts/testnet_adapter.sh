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

adapter_running() {
  local pid
  pid=$(cat "$state_dir/softadapter.pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null
}

start_adapter() {
  adapter_running && return 0
  local bin boards dev args=() b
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
  # shellcheck disable=SC2086  # QEL_SOFTADAPTER_ARGS is a list of words
  setsid ip netns exec "$(ns_of wire)" "$bin" --dev-dir "$dev" "${args[@]}" \
    ${QEL_SOFTADAPTER_ARGS:-} </dev/null >"$state_dir/softadapter.log" 2>&1 &
  echo $! >"$state_dir/softadapter.pid"
  local i
  for ((i = 0; i < 200; i++)); do
    local all=1
    for ((b = 0; b < boards; b++)); do [[ -S $dev/quorBp$b ]] || all=0; done
    ((all)) && break
    adapter_running || die "quor_softadapter did not start: $(cat "$state_dir/softadapter.log")"
    sleep 0.05
  done
  ((all)) || die "quor_softadapter is not serving its nodes: $(cat "$state_dir/softadapter.log")"
  ip -n "$(ns_of dut)" addr replace "$dut_ip/$prefix_len" brd + dev qsa0
  if ((boards == 2)); then
    ip -n "$(ns_of dut2)" addr replace "$dut2_ip/$prefix_len" brd + dev qsa1
  fi
}

stop_adapter() {
  local pid i
  pid=$(cat "$state_dir/softadapter.pid" 2>/dev/null) || return 0
  if kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state_dir/softadapter.pid"
}

adapter_env() {
  printf '%s=%s\n' QUOR_DEV_DIR "$state_dir/dev"
}
