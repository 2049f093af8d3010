# Sourced by the benchmark scripts that run the plug-in against cr-sandbox:
#   work=$(mktemp -d)
#   source "$here/../sandbox_session.sh"
#   start_sandbox "$build" "$work" --fixture F      # sets sandbox, exe, sandbox_pid, url, ca
#   use_sandbox_session "$work/home"                # the plug-in's environment; sets token, account
#   t=$(median_s "$exe" namespace-list)           # and the rest of measure.sh
# The sandbox is stopped and $work removed when the script exits.
source "$(dirname "${BASH_SOURCE[0]}")/measure.sh"

start_sandbox() {
  local build=$1
  work=$2
  shift 2
  exe="$build/container-registry"
  sandbox="$build/cr-sandbox"
  for f in "$exe" "$sandbox"; do
    [[ -x "$f" ]] || { echo "missing $f (run make build first)" >&2; exit 1; }
  done
  "$sandbox" "$@" --write-home "$work/home" >"$work/sandbox.out" 2>"$work/sandbox.err" &
  sandbox_pid=$!
  for _ in $(seq 1200); do
    [[ -s "$work/sandbox.out" ]] && break
    kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.err" >&2; exit 1; }
    sleep 0.05
  done
  local line
  line=$(head -n 1 "$work/sandbox.out")
  url=${line#*url=}; url=${url%% *}
  ca=${line#* ca=}; ca=${ca% admin=*}
}

stop_sandbox() {
  if [[ -n "${sandbox_pid:-}" ]]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_sandbox EXIT

# The environment of the plug-in's runs, and the session the sandbox wrote (for
# curl fetches of the same request the plug-in sends).
use_sandbox_session() {
  export VELMORA_HOME="$1" SSL_CERT_FILE="$ca"
  export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
  unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy VELMORA_TRACE VELMORA_COLOR || true
  IFS=$'\t' read -r token account < <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
print(c["IAMToken"] + "\t" + c["Account"]["GUID"])' "$1/.velmora/config.json")
}
