# The agent and its stand-ins on loopback, for scripts/demo and
# scripts/footprint: mssql-sim (built-in busy scenario), aggr-sink, api-stub
# and zv-mssql-metrics pointed at them through a generated credentials file.
# Sourced, not run. Every process starts in a session of its own, so a
# Ctrl-C at the terminal reaches the script alone and the script decides how
# each one stops.

stack_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
stack_build="$stack_root/build/ci"
stack_pids=()

# Installs what is missing and builds the four programs.
stack_build_programs() {
  "$stack_root/scripts/deps.sh" >/dev/null
  export CCACHE_BASEDIR="$stack_root" CCACHE_NOHASHDIR=1
  (cd "$stack_root" && cmake --preset ci >/dev/null &&
    cmake --build --preset ci -j "$(nproc)" --target zv-mssql-metrics mssql-sim aggr-sink api-stub)
}

# Waits up to 10 s for a file to hold a line; fails if it never does.
stack_wait_line() {
  local file=$1 i
  for i in $(seq 100); do
    if [ -s "$file" ] && grep -q . "$file"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for $file" >&2
  return 1
}

# Starts the stand-ins and the agent with their files in $1; extra agent
# options follow. Sets stack_agent_pid, stack_sink_pid, stack_api_uri.
stack_start() {
  local dir=$1
  shift
  setsid "$stack_build/tools/mssql-sim/mssql-sim" --listen 127.0.0.1:0 >"$dir/sim.out" 2>&1 &
  stack_pids+=($!)
  setsid "$stack_build/tools/api-stub/api-stub" --listen 127.0.0.1:0 --record "$dir/api.jsonl" \
    --port-file "$dir/api.port" >"$dir/api.out" 2>&1 &
  stack_pids+=($!)
  setsid "$stack_build/tools/aggr-sink/aggr-sink" --unix "$dir/aggr.sock" --out "$dir/sink.jsonl" \
    >"$dir/sink.out" 2>"$dir/sink.err" &
  stack_sink_pid=$!
  stack_pids+=($!)
  stack_wait_line "$dir/sim.out" && stack_wait_line "$dir/api.port" || return 1
  local sim_port api_port i
  sim_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/sim.out")
  api_port=$(head -n 1 "$dir/api.port")
  for i in $(seq 100); do
    [ -S "$dir/aggr.sock" ] && break
    sleep 0.1
  done
  # The simulator accepts any login; the password is a placeholder.
  printf '{"host": "127.0.0.1", "port": "%s", "user": "zvmon", "pass": "demo"}\n' "$sim_port" \
    >"$dir/creds.json"
  chmod 600 "$dir/creds.json"
  stack_api_uri="http://127.0.0.1:$api_port/api"
  setsid "$stack_build/src/agent/zv-mssql-metrics" --config-file= --host-id=1 \
    --api-token=demo-token --api-uri="$stack_api_uri" --aggr-uri="$dir/aggr.sock" \
    --credentials-file="$dir/creds.json" --log-dir="$dir/log" --lock-dir="$dir" "$@" \
    >"$dir/agent.out" 2>&1 &
  stack_agent_pid=$!
}

# Stops the agent with SIGTERM and sets stack_agent_status to its status.
stack_stop_agent() {
  kill -TERM "$stack_agent_pid" 2>/dev/null || true
  stack_agent_status=0
  wait "$stack_agent_pid" || stack_agent_status=$?
}

# Stops the stand-ins (the sink prints its totals as it stops).
stack_stop_tools() {
  local p
  for p in "${stack_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${stack_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stack_pids=()
}

# The agent's log file.
stack_log() { echo "$1/log/zv-mssql-metrics_1.log"; }
