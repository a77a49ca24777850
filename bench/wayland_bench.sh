#!/usr/bin/env bash
# CPU cost of recording a Wayland desktop, by hand (minutes; not part of CI):
#   bench/wayland_bench.sh BUILD_DIR [SECONDS]
# For each size and frame rate, in the private session of tests/wayland:
#   - Lumora through the portal (engine + our test back end, which stands in for the
#     compositor's screen copy), a moving picture (a box crossing the screen at the
#     back end's 30 fps) and a still one (same picture, no damage);
#   - wf-recorder (screencopy of sway's own output, H.264/libx264 ultrafast), the same
#     output still, and with an XWayland window moved ten times a second;
# and, on a private Xvfb, Lumora's MIT-SHM screen copy ("gdi") still and with a window
# moved ten times a second. Prints CPU seconds per recorded minute for each process.
# Lumora's encoder records at most 15 pictures a second (a frameRate of 30 falls back
# to 7), so its 30 fps rows use 15; wf-recorder gets the rate asked for.
set -uo pipefail
BUILD=$(cd "${1:?usage: wayland_bench.sh BUILD_DIR [SECONDS]}" && pwd)
SECONDS_EACH=${2:-20}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${LUMORA_BENCH_INNER:-} != 1 ]]; then
  WORK=$(mktemp -d /tmp/lumora-wlbench.XXXXXX)
  chmod 0755 "$WORK"
  for size in 1280x720 1920x1080; do
    for fps in 15 30; do
      LUMORA_WL_SIZE=$size LUMORA_WL_FPS=30 "$ROOT/tests/wayland/session.sh" "$BUILD" "$WORK/s-$size-$fps" \
        env LUMORA_BENCH_INNER=1 LUMORA_BENCH_FPS=$fps LUMORA_BENCH_SIZE=$size \
        "$ROOT/bench/wayland_bench.sh" "$BUILD" "$SECONDS_EACH" 2>/dev/null
    done
  done
  # The X11 path for comparison: Xvfb at the same sizes.
  # shellcheck source=scripts/services.sh
  source "$ROOT/scripts/services.sh"
  for size in 1280x720 1920x1080; do
    for fps in 15 30; do
      disp=:$((90 + RANDOM % 100))
      Xvfb "$disp" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
      xvfb=$!
      sleep 1
      home=$WORK/x-$size-$fps
      mkdir -p "$home/.local/share/Kivex"
      cat >"$home/.local/share/Kivex/Kivex.xml" <<EOF
<?xml version="1.0" encoding="utf-8" ?>
<config><application><recWidth>${size%x*}</recWidth><recHeight>${size#*x}</recHeight><frameRate>$((fps > 15 ? 15 : fps))</frameRate><recordAudio>0</recordAudio><frameMode>gdi</frameMode></application></config>
EOF
      for scene in still moving; do
        (
          export DISPLAY=$disp HOME=$home XDG_RUNTIME_DIR=$home/run
          mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
          unset WAYLAND_DISPLAY XDG_SESSION_TYPE XDG_DATA_HOME DBUS_SESSION_BUS_ADDRESS
          mover=
          if [[ $scene == moving ]]; then
            xclock -geometry 300x300+0+0 -update 1 &
            clock=$!
            sleep 0.5
            ( i=0; while sleep 0.1; do i=$(((i + 40) % 800)); xdotool search --class xclock windowmove $i 200 2>/dev/null; done ) &
            mover=$!
          fi
          "$BUILD/lumora" record --seconds "$SECONDS_EACH" -o "$home/$scene.flv" >/dev/null 2>&1 &
          rec=$!
          sleep 3
          eng=$(pgrep -u "$(id -u)" -n -x ravelo)
          t0=$(awk '{print $14+$15}' "/proc/$eng/stat")
          sleep $((SECONDS_EACH - 5))
          t1=$(awk '{print $14+$15}' "/proc/$eng/stat")
          wait $rec
          [[ -n $mover ]] && kill "$mover" "$clock" 2>/dev/null
          hz=$(getconf CLK_TCK)
          awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s=$((SECONDS_EACH - 5)) -v what="X11 MIT-SHM $size ${fps}fps $scene" \
            'BEGIN { printf "%-44s ravelo %6.2f CPU s/min\n", what, (b - a) / hz * 60 / s }'
        )
      done
      kill "$xvfb"
      wait "$xvfb" 2>/dev/null
    done
  done
  rm -rf "$WORK"
  exit 0
fi

# --- inside the session -----------------------------------------------------
CTL=$LUMORA_WL_CONTROL
SIZE=$LUMORA_BENCH_SIZE FPS=$LUMORA_BENCH_FPS
HZ=$(getconf CLK_TCK)
MEASURE=$((SECONDS_EACH - 5))
ticks() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
report() {  # WHAT NAME T0 T1
  awk -v a="$3" -v b="$4" -v hz="$HZ" -v s="$MEASURE" -v what="$1" -v name="$2" \
    'BEGIN { printf "%-44s %-10s %6.2f CPU s/min\n", what, name, (b - a) / hz * 60 / s }'
}
mkdir -p "$HOME/.local/share/Kivex"
cat >"$HOME/.local/share/Kivex/Kivex.xml" <<EOF
<?xml version="1.0" encoding="utf-8" ?>
<config><application><recWidth>${SIZE%x*}</recWidth><recHeight>${SIZE#*x}</recHeight><frameRate>$((FPS > 15 ? 15 : FPS))</frameRate><recordAudio>0</recordAudio></application></config>
EOF
sway_pid=$(cat "$LUMORA_WL_PIDS/sway") backend_pid=$(cat "$LUMORA_WL_PIDS/backend")
for scene in moving still; do
  if [[ $scene == still ]]; then : >"$CTL/still"; else rm -f "$CTL/still"; fi
  "$BUILD/lumora" record --seconds "$SECONDS_EACH" -o "$HOME/$scene.flv" >/dev/null 2>&1 &
  rec=$!
  sleep 3
  eng=$(pgrep -u "$(id -u)" -n -x ravelo)
  portal=$(pgrep -u "$(id -u)" -n -f xdg-desktop-portal$)
  e0=$(ticks "$eng") b0=$(ticks "$backend_pid") p0=$(ticks "$portal") s0=$(ticks "$sway_pid")
  sleep "$MEASURE"
  e1=$(ticks "$eng") b1=$(ticks "$backend_pid") p1=$(ticks "$portal") s1=$(ticks "$sway_pid")
  wait $rec
  what="portal $SIZE ${FPS}fps $scene"
  report "$what" ravelo "$e0" "$e1"
  report "$what" back-end "$b0" "$b1"
  report "$what" portal "$p0" "$p1"
  report "$what" sway "$s0" "$s1"
done
rm -f "$CTL/still"

# wf-recorder on sway's own output: still, then with a window moving.
for scene in still moving; do
  mover=
  if [[ $scene == moving ]]; then
    xclock -geometry 300x300+0+0 -update 1 &
    clock=$!
    sleep 1
    ( while sleep 0.1; do swaymsg '[class="XClock"] floating enable, move position '$((RANDOM % 800))' 200' >/dev/null 2>&1; done ) &
    mover=$!
  fi
  wf-recorder -y -r "$FPS" -c libx264 -p preset=ultrafast -f "$HOME/wf-$scene.mp4" >/dev/null 2>&1 &
  wf=$!
  sleep 3
  w0=$(ticks "$wf") s0=$(ticks "$sway_pid")
  sleep "$MEASURE"
  w1=$(ticks "$wf") s1=$(ticks "$sway_pid")
  # On a still screen wf-recorder sees SIGINT only with its next frame.
  kill -INT "$wf"
  for _ in 1 2 3 4 5; do kill -0 "$wf" 2>/dev/null && sleep 1; done
  kill -TERM "$wf" 2>/dev/null
  wait "$wf" 2>/dev/null
  [[ -n $mover ]] && kill "$mover" "$clock" 2>/dev/null
  report "wf-recorder $SIZE ${FPS}fps $scene" wf-recorder "$w0" "$w1"
  report "wf-recorder $SIZE ${FPS}fps $scene" sway "$s0" "$s1"
done
