#!/usr/bin/env bash
# Installs Lumora into a fresh root (DESTDIR), runs the installed programs there with
# nothing of the source or build tree to lean on, then removes it the way the package
# does (zemtra first) and checks that nothing of Lumora's is left outside the user's
# own data. Usage: install_test.sh BUILD_DIR
set -euo pipefail
BUILD=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumora-install-XXXXXX")
ROOT=$WORK/root
PREFIX=/opt/lumora-test   # not /usr: nothing here may be found by accident
BIN=$ROOT$PREFIX/bin
RECORDER_PID=
cleanup() {
  [[ -n $RECORDER_PID ]] && kill "$RECORDER_PID" 2>/dev/null || true
  [[ -x $BIN/lumora ]] && XDG_RUNTIME_DIR=$WORK/run HOME=$WORK/home "$BIN/lumora" exit >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- install -------------------------------------------------------------------
DESTDIR=$ROOT cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log"
cp "$BUILD/install_manifest.txt" "$WORK/manifest"
for f in bin/dorvin bin/ravelo bin/holvan bin/zemtra bin/lumora share/lumora/LumLang.xml \
         share/applications/lumora.desktop share/icons/hicolor/scalable/apps/lumora.svg \
         share/man/man1/lumora.1; do
  [[ -e $ROOT$PREFIX/$f ]] || fail "$f was not installed"
done
for s in 16 22 24 32 48 64 128 256; do
  icon=$ROOT$PREFIX/share/icons/hicolor/${s}x${s}/apps/lumora.png
  [[ -e $icon ]] || fail "no ${s}x${s} icon"
  file "$icon" | grep -q "$s x $s" || fail "the ${s}x${s} icon is $(file -b "$icon")"
done
grep -q '^Exec=dorvin' "$ROOT$PREFIX/share/applications/lumora.desktop" || fail "desktop entry does not start dorvin"
grep -q '^Icon=lumora$' "$ROOT$PREFIX/share/applications/lumora.desktop" || fail "desktop entry without the icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$ROOT$PREFIX/share/applications/lumora.desktop"
fi
man -l "$ROOT$PREFIX/share/man/man1/lumora.1" 2>/dev/null | grep -q "export FILE" || fail "man page lacks export"
# Nothing outside the prefix.
outside=$(find "$ROOT" -mindepth 1 -not -path "$ROOT${PREFIX%/*}*" -not -type d)
[[ -z $outside ]] || fail "installed outside the prefix: $outside"

# ---- run the installed programs -----------------------------------------------------
mkdir -m 0700 "$WORK/run" "$WORK/home"
export XDG_RUNTIME_DIR=$WORK/run HOME=$WORK/home
EVIDENCE=${LUMORA_EVIDENCE_DIR:-}
unset XDG_DATA_HOME XDG_CONFIG_HOME LUMORA_DATA_DIR LUMORA_EVIDENCE_DIR
cd "$HOME"   # the current folder holds no language file
# Settings that exist already: a first start would open the first-run wizard first.
mkdir -p "$HOME/.local/share/Kivex"
printf '<?xml version="1.0"?><config><application><loglevel>123</loglevel></application></config>\n' \
  >"$HOME/.local/share/Kivex/Kivex.xml"

if [[ -n ${DISPLAY:-} ]]; then
  # The recorder starts from the prefix and finds its language texts there.
  QT_QPA_PLATFORM=offscreen "$BIN/dorvin" >"$WORK/dorvin.out" 2>&1 &
  RECORDER_PID=$!
  python3 "$HERE/recorder_texts.py" "$XDG_RUNTIME_DIR/lumora/dorvin.sock" ||
    { cat "$WORK/dorvin.out" >&2; fail "the installed recorder did not come up"; }
  kill -TERM "$RECORDER_PID"
  wait "$RECORDER_PID" || true
  RECORDER_PID=
  grep -h "language file" "$HOME"/.local/share/Kivex/*.log 2>/dev/null && fail "the recorder did not find its language file"
fi

# On a desktop of its own: the help book shows its page picture and another skin
# changes the pad, both read from <prefix>/share/lumora with no variable naming it.
# LUMORA_EVIDENCE_DIR keeps the pictures.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  python3 "$HERE/installed_ui.py" "$BIN/dorvin" "$WORK" "$EVIDENCE" ||
    { cat "$WORK/dorvin-ui.out" >&2 || true; fail "the installed recorder's help book or skins"; }
  grep -h "Skin .* not found\|language file" "$HOME"/.local/share/Kivex/*.log 2>/dev/null &&
    fail "the recorder did not find its data"
  "$BIN/lumora" exit >/dev/null 2>&1 || true
fi

# A recording through the installed controller and engine.
"$BIN/lumora" record --seconds 2 --no-audio -o "$HOME/rec.flv" >"$WORK/record.out" 2>&1 ||
  { cat "$WORK/record.out" >&2; fail "recording with the installed programs failed"; }
pid=$("$BIN/lumora" status | sed -n 's/.*process \([0-9]*\).*/\1/p')
exe=$(readlink "/proc/$pid/exe" || true)
[[ $exe == "$BIN/ravelo" ]] || fail "the engine that ran is $exe, not the installed one"
"$BIN/lumora" exit >/dev/null
ffprobe -v error -select_streams v:0 -show_entries stream=codec_type -of csv=p=0 "$HOME/rec.flv" | grep -q video ||
  fail "the recording has no video"
grep -h "language file" "$HOME"/.local/share/Kivex/*.log 2>/dev/null && fail "the engine did not find its language file"

# ---- remove: zemtra first, then every installed file ----------------------------------
"$BIN/zemtra" </dev/null || fail "zemtra answered $? with no recorder running"
# The manifest names the files as installed, without the fresh root.
sed "s|^|$ROOT|" "$WORK/manifest" | xargs -d '\n' rm -f
find "$ROOT" -depth -mindepth 1 -type d -empty -delete
left=$(find "$ROOT" -mindepth 1)
[[ -z $left ]] || fail "left after removal: $left"
# What stays is the user's own: settings, log, recordings.
[[ -e $HOME/rec.flv ]] || fail "the user's recording went with the program"
echo "install, run and removal: OK"
