#!/usr/bin/env bash
# The local cloud: bramblecrest-cloud on loopback over a PostgreSQL cluster of this user's own, kept
# in the data folder's cloud/ and made on first use. Sourced by run.sh (local_cloud_start and
# local_cloud_stop), or run:
#   bash scripts/cloud.sh run <program> [arguments]   starts the cloud unless BRAMBLECREST_CLOUD_URL
#                                                     is set, runs the program, then stops what it started
#   bash scripts/cloud.sh start|stop|status
# The data folder is BRAMBLECREST_DATA_DIR or ~/.local/share/bramblecrest; the server binary is
# $BC_BUILD_DIR/cloud/bramblecrest-cloud (build/ by default).
#
# The cluster listens on a socket in a folder that only its owner can open, never on a network
# port; the server alone listens, on 127.0.0.1. Its keys are made once and kept readable by this
# user only. Sign-ups are confirmed at once and their mail is written to cloud/mail/.

local_cloud_data_dir() {
  echo "${BRAMBLECREST_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/bramblecrest}"
}

local_cloud_pg_bin() {
  local dir
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/pg_ctl" ]; then echo "$dir"; return; fi
  done
  dirname "$(command -v pg_ctl)"
}

# Runs a PostgreSQL program as the cluster's owner: postgres refuses root, so root hands it to the
# postgres account.
local_cloud_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The cluster's folder: cloud/pg in the data folder, or, when the postgres account cannot reach the
# data folder (root's home is closed to it), a folder of its own under /var/lib/bramblecrest that
# cloud/pg links to.
local_cloud_pg_dir() {
  local cloud="$1"
  if [ -L "$cloud/pg" ] || [ "$(id -u)" -ne 0 ] || runuser -u postgres -- test -x "$cloud"; then
    echo "$cloud/pg"
    return
  fi
  local key
  key="$(printf '%s' "$cloud" | cksum | cut -d' ' -f1)"
  local outside="/var/lib/bramblecrest/pg-$(id -un)-$key"
  mkdir -p /var/lib/bramblecrest
  chmod 755 /var/lib/bramblecrest
  mkdir -p "$outside"
  chown postgres: "$outside"
  chmod 700 "$outside"
  ln -sfn "$outside" "$cloud/pg"
  echo "$cloud/pg"
}

# Whether the pid file names this data folder's running server (a pid left over from an earlier run
# may belong to another process by now).
local_cloud_server_alive() {
  local cloud="$1" pid
  pid="$(cat "$cloud/server.pid" 2>/dev/null)" || return 1
  [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$cloud/storage"
}

local_cloud_random() {
  od -An -tx1 -N32 /dev/urandom | tr -d ' \n'
}

# Starts what is not running yet and exports the program's cloud settings. LOCAL_CLOUD_OWNED lists
# what this call started (pg, server), for local_cloud_stop.
local_cloud_start() {
  local build="${1:-${BC_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}}"
  local server_bin="$build/cloud/bramblecrest-cloud"
  local data cloud pg_bin pg_root pg_data sock
  data="$(local_cloud_data_dir)"
  cloud="$data/cloud"
  pg_bin="$(local_cloud_pg_bin)"
  LOCAL_CLOUD_OWNED=""
  LOCAL_CLOUD_DIR="$cloud"
  if [ ! -x "$server_bin" ]; then
    echo "local cloud: $server_bin is missing; build the program first" >&2
    return 1
  fi
  (umask 077 && mkdir -p "$cloud/storage" "$cloud/mail")
  # Others may pass through (the postgres account to the cluster), but not list or read.
  chmod 711 "$cloud"

  if [ ! -s "$cloud/keys" ]; then
    (umask 077 && printf 'jwt_secret=%s\nanon_key=%s\n' "$(local_cloud_random)" "anon-$(local_cloud_random | cut -c1-32)" > "$cloud/keys")
  fi
  local jwt_secret anon_key
  jwt_secret="$(sed -n 's/^jwt_secret=//p' "$cloud/keys")"
  anon_key="$(sed -n 's/^anon_key=//p' "$cloud/keys")"

  # The cluster programs get the resolved folder: the link itself may sit in a folder the postgres
  # account cannot pass.
  pg_root="$(readlink -f "$(local_cloud_pg_dir "$cloud")")"
  pg_data="$pg_root/data"
  sock="$pg_root/run"
  if [ ! -s "$pg_data/PG_VERSION" ]; then
    echo "local cloud: making the database cluster (first run)…"
    mkdir -p "$(readlink -f "$pg_root")"
    chmod 700 "$(readlink -f "$pg_root")"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$(readlink -f "$pg_root")"; fi
    local_cloud_as_owner "$pg_bin/initdb" -D "$pg_data" -U postgres --auth=trust -E UTF8 --locale=C >"$cloud/initdb.log" 2>&1 || {
      echo "local cloud: initdb failed, see $cloud/initdb.log" >&2
      return 1
    }
  fi
  local_cloud_as_owner mkdir -p "$sock"
  local_cloud_as_owner chmod 700 "$sock"
  if ! local_cloud_as_owner "$pg_bin/pg_ctl" -D "$pg_data" status >/dev/null 2>&1; then
    local_cloud_as_owner "$pg_bin/pg_ctl" -D "$pg_data" -w -t 60 -l "$pg_root/postgres.log" \
      -o "-k $sock -c listen_addresses='' -c unix_socket_permissions=0700" start >/dev/null || {
      echo "local cloud: the database did not start, see $pg_root/postgres.log" >&2
      return 1
    }
    LOCAL_CLOUD_OWNED="pg"
  fi

  local pid_file="$cloud/server.pid" port_file="$cloud/port" port=""
  if local_cloud_server_alive "$cloud" && [ -s "$port_file" ]; then
    port="$(cat "$port_file")"
  else
    local wanted attempt
    wanted="$(cat "$port_file" 2>/dev/null || echo 0)"
    for attempt in 1 2; do
      : >"$cloud/server.log"
      BC_CLOUD_JWT_SECRET="$jwt_secret" BC_CLOUD_ANON_KEY="$anon_key" \
        "$server_bin" --db "postgresql://postgres@/postgres?host=$sock" --listen "127.0.0.1:$wanted" \
        --storage "$cloud/storage" --mail-dir "$cloud/mail" --autoconfirm >>"$cloud/server.log" 2>&1 &
      echo $! >"$pid_file"
      local waited=0
      while [ $waited -lt 300 ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; do
        port="$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$cloud/server.log")"
        [ -n "$port" ] && break
        sleep 0.1
        waited=$((waited + 1))
      done
      [ -n "$port" ] && break
      # The port of the last run is taken: let the server pick another.
      kill "$(cat "$pid_file")" 2>/dev/null || true
      wanted=0
    done
    if [ -z "$port" ]; then
      echo "local cloud: the server did not start, see $cloud/server.log" >&2
      rm -f "$pid_file"
      return 1
    fi
    echo "$port" >"$port_file"
    LOCAL_CLOUD_OWNED="$LOCAL_CLOUD_OWNED server"
  fi

  export BRAMBLECREST_CLOUD_URL="http://127.0.0.1:$port"
  export BRAMBLECREST_CLOUD_ANON_KEY="$anon_key"
  # The pages the sign-in screen links to (sign-up, password reset, support, about) are the server's own.
  export BRAMBLECREST_PRODUCT_ORIGIN="http://127.0.0.1:$port"
  echo "local cloud: $BRAMBLECREST_CLOUD_URL (mail in $cloud/mail)"
}

# Stops what local_cloud_start started (everything with "all"), keeping every file.
local_cloud_stop() {
  local what="${1:-${LOCAL_CLOUD_OWNED:-}}"
  local cloud="${LOCAL_CLOUD_DIR:-$(local_cloud_data_dir)/cloud}"
  if [ "$what" = all ]; then what="pg server"; fi
  case " $what " in *" server "*)
    if local_cloud_server_alive "$cloud"; then
      local pid waited=0
      pid="$(cat "$cloud/server.pid")"
      kill "$pid" 2>/dev/null || true
      while local_cloud_server_alive "$cloud" && [ $waited -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
      if local_cloud_server_alive "$cloud"; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$cloud/server.pid"
    ;;
  esac
  case " $what " in *" pg "*)
    if [ -e "$cloud/pg/data/PG_VERSION" ]; then
      local_cloud_as_owner "$(local_cloud_pg_bin)/pg_ctl" -D "$(readlink -f "$cloud/pg")/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    ;;
  esac
  LOCAL_CLOUD_OWNED=""
}

# Whether a process that carries the run's mark in its environment is still running.
local_cloud_run_alive() {
  grep -qszxF -- "$1" /proc/[0-9]*/environ
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    run)
      shift
      if [ -z "${BRAMBLECREST_CLOUD_URL:-}" ]; then
        trap 'local_cloud_stop' EXIT
        trap 'exit 130' INT TERM HUP
        if ! local_cloud_start "${BC_BUILD_DIR:-$(dirname "$(dirname "$1")")}"; then
          echo "local cloud: not started; the program runs on this computer's vault alone" >&2
          unset BRAMBLECREST_CLOUD_URL BRAMBLECREST_CLOUD_ANON_KEY BRAMBLECREST_PRODUCT_ORIGIN
        fi
      fi
      # The program may start itself again (a restart, the demo): the cloud stays until no process
      # of this run is left.
      run_mark="BC_LOCAL_CLOUD_RUN=$$-$(local_cloud_random | cut -c1-12)"
      status=0
      env "$run_mark" "$@" || status=$?
      while local_cloud_run_alive "$run_mark"; do sleep 1; done
      exit "$status"
      ;;
    start) local_cloud_start "${2:-}" ;;
    stop) local_cloud_stop all ;;
    status)
      cloud="$(local_cloud_data_dir)/cloud"
      if local_cloud_server_alive "$cloud"; then
        echo "running on http://127.0.0.1:$(cat "$cloud/port")"
      else
        echo "stopped"
      fi
      ;;
    *) echo "usage: bash scripts/cloud.sh run <program> [arguments] | start | stop | status" >&2; exit 2 ;;
  esac
fi
