#!/usr/bin/env bash
# A private Wayland session with nobody at the chooser, then COMMAND inside it:
#   tests/wayland/session.sh BUILD_DIR WORK_DIR COMMAND [ARGS...]
# Starts, on a private D-Bus session bus and runtime folder: PipeWire and
# WirePlumber, sway on its headless back end with software rendering (one
# 1280x720 output, XWayland started with it), our ScreenCast test back end and
# the real xdg-desktop-portal front end, which sees only that back end.
# COMMAND runs with WAYLAND_DISPLAY, DISPLAY, SWAYSOCK, LUMORA_WL_CONTROL (the
# back end's control folder) and LUMORA_WL_PIDS (pid files) set. sway refuses to
# run as root: as root the session runs as the unprivileged user lumorawl
# (created when missing). Exit 77 when the session cannot start (the reason on
# stderr starting "wayland-session: skip:").
set -uo pipefail

BUILD=$1 WORK=$2
shift 2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SESSION_USER=${LUMORA_WL_USER:-lumorawl}

skip() { echo "wayland-session: skip: $*" >&2; exit 77; }

# Ends what the session left running: the engine detaches from whoever started it
# and keeps the session's runtime folder in its environment (which only root, or
# the process itself, may read once the engine has made itself undumpable).
end_session_processes() {  # RUNTIME_DIR
  local env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" || $pid == "$PPID" ]] && continue
    if { tr '\0' '\n' <"$env"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$1"; then
      kill "$pid" 2>/dev/null
    fi
  done
}

for tool in sway pipewire wireplumber dbus-run-session /usr/libexec/xdg-desktop-portal Xwayland; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps lists it)"
done
[[ -x $BUILD/lumora_test_portal ]] || skip "$BUILD/lumora_test_portal is not built"

if [[ ${LUMORA_WL_INNER:-} != 1 ]]; then
  mkdir -p "$WORK/run" "$WORK/home"
  chmod 0700 "$WORK/run"
  if ((EUID == 0)); then
    if ! id "$SESSION_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin "$SESSION_USER" ||
        skip "cannot create the user $SESSION_USER"
    fi
    # A checkout the session user cannot reach (under /root, say): the programs,
    # these scripts and the data go into the work folder.
    if ! runuser -u "$SESSION_USER" -- test -x "$BUILD/lumora" -a -r "$0" 2>/dev/null; then
      mkdir -p "$WORK/copy/build" "$WORK/copy/wayland"
      cp "$BUILD"/{lumora,holvan,ravelo,lumora_test_portal} "$WORK/copy/build/" || skip "cannot copy the programs"
      cp "$HERE"/* "$WORK/copy/wayland/"
      if [[ -n ${LUMORA_DATA_DIR:-} && -d $LUMORA_DATA_DIR ]]; then
        cp -r "$LUMORA_DATA_DIR" "$WORK/copy/data"
        LUMORA_DATA_DIR=$WORK/copy/data
      fi
      # The leak checker's suppressions, when the sanitizer settings name a file.
      if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]+) && -r ${BASH_REMATCH[1]} ]]; then
        cp "${BASH_REMATCH[1]}" "$WORK/copy/lsan.supp"
        LSAN_OPTIONS=${LSAN_OPTIONS//${BASH_REMATCH[1]}/$WORK/copy/lsan.supp}
      fi
      # Arguments naming the old places follow the copies.
      args=()
      for a in "$@"; do
        a=${a//$BUILD/$WORK/copy/build}
        args+=("${a//$HERE/$WORK/copy/wayland}")
      done
      set -- "${args[@]}"
      BUILD=$WORK/copy/build
      exec_self=$WORK/copy/wayland/session.sh
    fi
    chown -R "$SESSION_USER:" "$WORK"
    chmod 0700 "$WORK"
    run_as=(runuser -u "$SESSION_USER" --)
  else
    run_as=()
  fi
  # A clean environment: nothing of the caller's desktop or bus leaks in.
  "${run_as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$WORK/home" \
    XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/config" \
    XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland LANG=C.UTF-8 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    LUMORA_DATA_DIR="${LUMORA_DATA_DIR:-}" LUMORA_WL_INNER=1 LUMORA_WL_SIZE="${LUMORA_WL_SIZE:-1280x720}" \
    LUMORA_WL_FPS="${LUMORA_WL_FPS:-30}" LUMORA_WL_STILL="${LUMORA_WL_STILL:-0}" \
    dbus-run-session -- "${exec_self:-$0}" "$BUILD" "$WORK" "$@"
  rc=$?
  end_session_processes "$WORK/run"
  exit $rc
fi

# --- inside the private bus, as the session user --------------------------
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/sway" "$WORK/portals" "$WORK/control" "$WORK/logs"
chmod 0700 "$XDG_RUNTIME_DIR"
export LUMORA_WL_CONTROL=$WORK/control LUMORA_WL_PIDS=$WORK/pids
mkdir -p "$LUMORA_WL_PIDS"
W=${LUMORA_WL_SIZE%x*} H=${LUMORA_WL_SIZE#*x}

PIDS=()
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[i]}" 2>/dev/null
  done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    wait "${PIDS[i]}" 2>/dev/null
  done
  end_session_processes "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
start() {  # NAME COMMAND...: started in the background, pid kept in pids/NAME
  local name=$1
  shift
  "$@" >"$WORK/logs/$name.log" 2>&1 &
  PIDS+=($!)
  echo $! >"$LUMORA_WL_PIDS/$name"
}
wait_for() {  # SECONDS TEST...
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

start pipewire pipewire
wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || skip "PipeWire did not start ($(tail -3 "$WORK/logs/pipewire.log"))"
# Without a session manager the stream stays paused and no frame arrives.
start wireplumber wireplumber
wp_up() { pw-dump 2>/dev/null | grep -qi '"application.name": "WirePlumber"'; }
wait_for 10 wp_up || skip "WirePlumber did not start"

cat >"$XDG_CONFIG_HOME/sway/config" <<EOF
output HEADLESS-1 resolution ${W}x${H} bg #20C040 solid_color
xwayland enable
exec sh -c 'echo \$DISPLAY > $WORK/display'
EOF
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 WLR_LIBINPUT_NO_DEVICES=1 \
  start sway sway --config "$XDG_CONFIG_HOME/sway/config"
wait_for 20 sh -c 'ls "$XDG_RUNTIME_DIR"/wayland-[0-9] >/dev/null 2>&1' ||
  skip "sway did not start ($(tail -3 "$WORK/logs/sway.log"))"
WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-[0-9] | head -1)")
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -1)
export WAYLAND_DISPLAY SWAYSOCK
wait_for 20 test -s "$WORK/display" || skip "sway gave no XWayland display"
DISPLAY=$(cat "$WORK/display")
export DISPLAY

# Only our back end is visible to the front end.
cat >"$WORK/portals/lumoratest.portal" <<EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.lumoratest
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=sway
EOF
export XDG_DESKTOP_PORTAL_DIR=$WORK/portals
dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_CURRENT_DESKTOP XDG_DESKTOP_PORTAL_DIR SWAYSOCK

start backend "$BUILD/lumora_test_portal" --control "$LUMORA_WL_CONTROL" --width "$W" --height "$H" \
  --fps "${LUMORA_WL_FPS:-30}" --still "${LUMORA_WL_STILL:-0}" \
  ${LUMORA_WL_CURSOR_MODES:+--cursor-modes "$LUMORA_WL_CURSOR_MODES"}
wait_for 10 grep -q ready "$WORK/logs/backend.log" || skip "the test back end did not start ($(tail -3 "$WORK/logs/backend.log"))"
start portal /usr/libexec/xdg-desktop-portal -r
wait_for 10 sh -c 'gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
  -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version >/dev/null 2>&1' ||
  skip "xdg-desktop-portal offers no ScreenCast ($(tail -3 "$WORK/logs/portal.log"))"

echo "wayland-session: up (WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=$DISPLAY)" >&2
"$@"
