# Shell pieces shared by the scripts that run a module on this machine:
# configuration of the group messaging and database daemons, starting them
# and provisioning the module as a group of one. Sourced, not run.
#
# Expects: $top (repository), $state (state directory), $children (array);
# the programs come from ORVO_BUILD_DIR (default: build). With
# found_group_of_one=0 the messaging daemon starts unprovisioned, for a
# module that founds its group itself through its controller.

module_hostname=${ORVO_HOSTNAME:-0a1b2c3d.orvhw002.nimbra.local}
grouptalk_port=${ORVO_GROUPTALK_PORT:-2001}
grouptalk_member_port=${ORVO_GROUPTALK_MEMBER_PORT:-2002}
distridb_port=${ORVO_DISTRIDB_PORT:-23456}
module_namespace=orvo

wait_for_port() { # port seconds
  local tries=$(( $2 * 10 ))
  for _ in $(seq "$tries"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1 after $2 s" >&2
  return 1
}

start_grouptalk() {
  mkdir -p "$state/grouptalk"
  cat > "$state/kvr-grouptalk.json" <<JSON
{
  "loglevel": "INFO",
  "logfile": "$state/grouptalk/kvr-grouptalk.log",
  "member-port": $grouptalk_member_port,
  "member-server-cert": "$state/grouptalk/member.crt",
  "member-server-key": "$state/grouptalk/member.key",
  "client-port": $grouptalk_port,
  "member-db": "$state/grouptalk/members.json",
  "namespace-db": "$state/grouptalk/namespaces.json",
  "member-ping-timeout": 6000,
  "broker-address": "localhost",
  "broker-port": 8883,
  "localname-source": "${ORVO_IDENTITY_SOURCE:-NIMBRA}",
  "localname-value": "$module_hostname",
  "localserialno-source": "${ORVO_IDENTITY_SOURCE:-NIMBRA}",
  "localserialno-value": "QVX0000001"
}
JSON
  "${ORVO_BUILD_DIR:-$top/build}/bin/kvr-grouptalk" "$state/kvr-grouptalk.json" &
  children+=($!)
  wait_for_port "$grouptalk_port" 10
  # A group of one: the default namespace and the one of the DBTALK and
  # OLEP topics share one random key.
  if [ "${found_group_of_one:-1}" = 1 ] && { [ ! -s "$state/grouptalk/namespaces.json" ] ||
     ! grep -q '"\*\*\*\*"' "$state/grouptalk/namespaces.json"; }; then
    echo "$(basename "$0"): provisioning this module as a group of one"
    local key
    key=$(openssl rand -hex 32)
    /usr/bin/python3 "$top/tests/lib/grouptalk_provision.py" --port "$grouptalk_port" \
      --member-port "$grouptalk_member_port" --hostname "$module_hostname" \
      --namespace "****=$key" --namespace "$module_namespace=$key"
  fi
}

start_distridb() {
  mkdir -p "$state"/{sql,log,meta}
  cat > "$state/kvr-distridb.json" <<JSON
{
  "loglevel": "INFO",
  "logfile": "${ORVO_DISTRIDB_LOGFILE:-$state/kvr-distridb.log}",
  "client-loopback-only": true,
  "client-port": $distridb_port,
  "distridb-sql-dir": "$state/sql",
  "distridb-log-dir": "$state/log",
  "distridb-meta-dir": "$state/meta",
  "sync-group": "distridb",
  "grouptalk-namespace": "$module_namespace",
  "grouptalk-port": $grouptalk_port,
  "max_logcount": 100000
}
JSON
  "${ORVO_BUILD_DIR:-$top/build}/bin/kvr-distridb" "$state/kvr-distridb.json" &
  children+=($!)
  wait_for_port "$distridb_port" 15
}

stop_children() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

start_boardsim() { # the simulated board under $state/board, its demo door on output 1
  local ready=$state/board.ready
  mkdir -p "$state/board"
  rm -f "$ready"
  "${ORVO_BUILD_DIR:-$top/build}/bin/boardsim" run --root "$state/board" --serial-loopback --can-loopback \
    --door "1:lock=1,opened=1,closed=2" > "$ready" 2> "$state/boardsim.log" &
  children+=($!)
  for _ in $(seq 100); do
    grep -q '^boardsim ready$' "$ready" 2>/dev/null && { export ORVO_BOARD_ROOT=$state/board; return 0; }
    sleep 0.1
  done
  echo "$(basename "$0"): the simulated board did not start, see $state/boardsim.log" >&2
  return 1
}
