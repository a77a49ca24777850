#!/usr/bin/env bash
# The Debian package as scripts/package makes it (CPack from a built tree): dpkg installs
# it into a fresh root, the installed programs start and record there, and dpkg removes
# it again (zemtra first) leaving nothing of Lumora's outside the user's own data.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
BUILD=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumora-package-XXXXXX")
ROOT=$WORK/root
ADMIN=$ROOT/var/lib/dpkg
BIN=$ROOT/usr/bin
RECORDER_PID=
cleanup() {
  [[ -n $RECORDER_PID ]] && kill "$RECORDER_PID" 2>/dev/null || true
  [[ -x $BIN/lumora ]] && XDG_RUNTIME_DIR=$WORK/run HOME=$WORK/home "$BIN/lumora" exit >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the package ------------------------------------------------------------------------
(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB=$(ls "$WORK"/pkg/lumora_*.deb)
dpkg-deb -f "$DEB" Package | grep -qx lumora || fail "not the lumora package"
dpkg-deb -I "$DEB" prerm | grep -q zemtra || fail "the package has no prerm that runs zemtra"

# ---- dpkg into a fresh root -------------------------------------------------------------
# Its own database, and maintainer scripts run without chroot (DPKG_ROOT tells them the
# root). The root has no packages, so dependencies are not checked.
mkdir -p "$ADMIN/info" "$ADMIN/updates" "$ADMIN/triggers"
touch "$ADMIN/status" "$ADMIN/available"
dpkg_() {
  dpkg --instdir="$ROOT" --admindir="$ADMIN" --log="$WORK/dpkg.log" --force-script-chrootless \
       --force-not-root --force-depends --force-bad-path "$@"
}
dpkg_ -i "$DEB" >"$WORK/dpkg-install.out" 2>&1 || { cat "$WORK/dpkg-install.out" >&2; fail "dpkg -i"; }
dpkg-query --admindir="$ADMIN" -W -f '${Status}\n' lumora | grep -q "install ok installed" ||
  fail "dpkg does not hold lumora as installed"
for f in usr/bin/dorvin usr/bin/ravelo usr/bin/holvan usr/bin/zemtra usr/bin/lumora \
         usr/share/lumora/LumLang.xml usr/share/lumora/help/LumHelp.xml usr/share/lumora/skins/luna.qss \
         usr/share/applications/lumora.desktop; do
  [[ -e $ROOT/$f ]] || fail "$f was not installed"
done

# ---- the installed programs -----------------------------------------------------------
mkdir -m 0700 "$WORK/run" "$WORK/home"
export XDG_RUNTIME_DIR=$WORK/run HOME=$WORK/home
unset XDG_DATA_HOME XDG_CONFIG_HOME LUMORA_DATA_DIR
cd "$HOME"
mkdir -p "$HOME/.local/share/Kivex"
printf '<?xml version="1.0"?><config><application><loglevel>123</loglevel></application></config>\n' \
  >"$HOME/.local/share/Kivex/Kivex.xml"
if [[ -n ${DISPLAY:-} ]]; then
  QT_QPA_PLATFORM=offscreen "$BIN/dorvin" >"$WORK/dorvin.out" 2>&1 &
  RECORDER_PID=$!
  python3 "$HERE/recorder_texts.py" "$XDG_RUNTIME_DIR/lumora/dorvin.sock" ||
    { cat "$WORK/dorvin.out" >&2; fail "the packaged recorder did not come up"; }
  kill -TERM "$RECORDER_PID"
  wait "$RECORDER_PID" || true
  RECORDER_PID=
fi
"$BIN/lumora" record --seconds 2 --no-audio -o "$HOME/rec.flv" >"$WORK/record.out" 2>&1 ||
  { cat "$WORK/record.out" >&2; fail "recording with the packaged programs failed"; }
pid=$("$BIN/lumora" status | sed -n 's/.*process \([0-9]*\).*/\1/p')
exe=$(readlink "/proc/$pid/exe" || true)
[[ $exe == "$BIN/ravelo" ]] || fail "the engine that ran is $exe, not the packaged one"
"$BIN/lumora" exit >/dev/null
ffprobe -v error -select_streams v:0 -show_entries stream=codec_type -of csv=p=0 "$HOME/rec.flv" | grep -q video ||
  fail "the recording has no video"
grep -h "language file" "$HOME"/.local/share/Kivex/*.log 2>/dev/null && fail "the programs did not find their language file"

# ---- removal --------------------------------------------------------------------------
dpkg_ --purge lumora >"$WORK/dpkg-remove.out" 2>&1 || { cat "$WORK/dpkg-remove.out" >&2; fail "dpkg --purge"; }
dpkg-query --admindir="$ADMIN" -W lumora >/dev/null 2>&1 && fail "dpkg still knows lumora"
# The root holds dpkg's own database and nothing else.
left=$(find "$ROOT" -mindepth 1 -not -path "$ROOT/var" -not -path "$ROOT/var/lib" -not -path "$ADMIN" \
            -not -path "$ADMIN/*")
[[ -z $left ]] || fail "left after removal: $left"
ls "$ADMIN/info" | grep -q '^lumora' && fail "dpkg's record of lumora is left: $(ls "$ADMIN/info")"
# No program of the package still runs; what stays is the user's own.
pgrep -f "^$ROOT/" >/dev/null && fail "a packaged program still runs: $(pgrep -af "^$ROOT/")"
[[ -e $HOME/rec.flv ]] || fail "the user's recording went with the package"
echo "package install, run and removal: OK"
