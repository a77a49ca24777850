# shellcheck shell=bash
# Private X server and sound daemon for tests and demos. Sourced by scripts/test and
# scripts/run. Each caller gets its own display number, sockets and folders, so runs
# started side by side never share a service.
#
#   lumora_services_dir     make the private folder (once), print nothing
#   lumora_start_xvfb       start Xvfb, export DISPLAY
#   lumora_start_pulse      start PulseAudio, export PULSE_SERVER and friends
#   lumora_stop_services    stop what was started and remove the private folder
#
# Every start function fails with the service's log on standard error when the service
# does not come up; callers stop everything from an EXIT trap.

LUMORA_SVC_DIR=${LUMORA_SVC_DIR:-}
LUMORA_XVFB_PID=
LUMORA_PULSE_PID=
LUMORA_XVFB_SCREEN=${LUMORA_XVFB_SCREEN:-1920x1080x24}
LUMORA_SERVICE_TIMEOUT=${LUMORA_SERVICE_TIMEOUT:-20}   # seconds for a service to come up

lumora_services_dir() {
  if [[ -z $LUMORA_SVC_DIR ]]; then
    LUMORA_SVC_DIR=$(mktemp -d "${TMPDIR:-/tmp}/lumora-svc.XXXXXX")
    chmod 0700 "$LUMORA_SVC_DIR"
  fi
}

# Waits until the command succeeds, the process is gone, or the time is up.
_lumora_wait_for() {
  local pid=$1; shift
  local deadline=$((SECONDS + LUMORA_SERVICE_TIMEOUT))
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

_lumora_display_ready() { [[ -s $LUMORA_SVC_DIR/xvfb.display ]] && grep -qx '[0-9][0-9]*' "$LUMORA_SVC_DIR/xvfb.display"; }

lumora_start_xvfb() {
  lumora_services_dir
  local log=$LUMORA_SVC_DIR/xvfb.log
  : >"$LUMORA_SVC_DIR/xvfb.display"
  # -displayfd lets the server take the first free display number itself (its lock
  # file makes that safe against parallel starts) and write it once it accepts clients.
  Xvfb -displayfd 3 -screen 0 "$LUMORA_XVFB_SCREEN" -nolisten tcp +extension MIT-SHM \
       3>"$LUMORA_SVC_DIR/xvfb.display" >"$log" 2>&1 &
  LUMORA_XVFB_PID=$!
  if ! _lumora_wait_for "$LUMORA_XVFB_PID" _lumora_display_ready; then
    echo "services: Xvfb did not start; its log:" >&2
    cat "$log" >&2
    return 1
  fi
  DISPLAY=":$(head -n1 "$LUMORA_SVC_DIR/xvfb.display")"
  export DISPLAY
  echo "services: Xvfb on $DISPLAY (pid $LUMORA_XVFB_PID)" >&2
}

_lumora_pulse_ready() { [[ -S $LUMORA_SVC_DIR/pulse/native ]] && pactl info >/dev/null 2>&1; }

lumora_start_pulse() {
  lumora_services_dir
  local dir=$LUMORA_SVC_DIR
  mkdir -m 0700 "$dir/pulse" "$dir/pulse-state"
  # No default script (-n): only a private socket, a null sink whose monitor is the
  # capture source, and always-sink so a sink exists whatever tests unload.
  # Anonymous auth is enough: the socket sits in a 0700 folder of this user.
  cat >"$dir/pulse.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=lumora_sink sink_properties=device.description=Lumora_Sink
load-module module-always-sink
set-default-sink lumora_sink
set-default-source lumora_sink.monitor
EOF
  # Clients must never spawn a daemon of their own outside these folders.
  printf 'autospawn = no\n' >"$dir/pulse-client.conf"

  # --system=no and --disallow-exit let it run as root (CI) like any user.
  PULSE_RUNTIME_PATH=$dir/pulse PULSE_STATE_PATH=$dir/pulse-state HOME=$dir \
    XDG_RUNTIME_DIR=$dir/pulse XDG_CONFIG_HOME=$dir/pulse-state \
    pulseaudio --system=no --daemonize=no --disallow-exit --exit-idle-time=-1 \
               --use-pid-file=no -n -F "$dir/pulse.pa" \
               --log-target=stderr >"$dir/pulse.log" 2>&1 &
  LUMORA_PULSE_PID=$!

  export PULSE_SERVER=unix:$dir/pulse/native
  export PULSE_RUNTIME_PATH=$dir/pulse
  export PULSE_CLIENTCONFIG=$dir/pulse-client.conf
  if ! _lumora_wait_for "$LUMORA_PULSE_PID" _lumora_pulse_ready; then
    echo "services: PulseAudio did not start; its log:" >&2
    cat "$dir/pulse.log" >&2
    return 1
  fi
  echo "services: PulseAudio on $PULSE_SERVER (pid $LUMORA_PULSE_PID)" >&2
}

_lumora_stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

lumora_stop_services() {
  _lumora_stop_pid "$LUMORA_PULSE_PID"
  _lumora_stop_pid "$LUMORA_XVFB_PID"
  LUMORA_PULSE_PID=
  LUMORA_XVFB_PID=
  if [[ -n $LUMORA_SVC_DIR ]]; then
    rm -rf -- "$LUMORA_SVC_DIR"
    LUMORA_SVC_DIR=
  fi
}
