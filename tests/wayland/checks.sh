#!/usr/bin/env bash
# Recordings through the ScreenCast portal, run inside tests/wayland/session.sh:
#   checks.sh BUILD_DIR
# Prints "ok: ..." per passed check and "FAIL: ..." per failed one; exit 1 when
# any failed.
set -uo pipefail
BUILD=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LUMORA=$BUILD/lumora
CTL=$LUMORA_WL_CONTROL
SETTINGS=$HOME/.local/share/Kivex/Kivex.xml
LOG() { cat "$HOME"/.local/share/Kivex/Lumora-*.log 2>/dev/null; }
failed=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failed=1
}
cd "$HOME" || exit 1

# The recording at the shared screen's own size, every log line, no halo.
mkdir -p "$(dirname "$SETTINGS")"
cat >"$SETTINGS" <<EOF
<?xml version="1.0" encoding="utf-8" ?>
<config><application><recWidth>1280</recWidth><recHeight>720</recHeight><loglevel>12345</loglevel>
<recordMouseHalo>0</recordMouseHalo><frameRate>15</frameRate><recordAudio>0</recordAudio></application></config>
EOF
echo "300 500" >"$CTL/pointer"

backend_count() { grep -c "^$1\$" "$CTL/backend.log" 2>/dev/null || true; }

# 1. Ten seconds of the known picture: its place, the pointer (moved half-way),
#    the length.
( sleep 5; echo "1000 500" >"$CTL/pointer"; swaymsg seat seat0 cursor set 1000 500 >/dev/null 2>&1 ) &
mover=$!
"$LUMORA" record --seconds 10 --no-audio -o "$HOME/ten.mp4" >"$HOME/ten.out" 2>&1
rc=$?
wait $mover
if ((rc != 0)); then
  fail "lumora record in the Wayland session exited $rc: $(tail -3 "$HOME/ten.out")"
else
  ok "lumora record in the Wayland session"
  if out=$(python3 "$HERE/frames.py" picture "$HOME/ten.mp4"); then ok "$out"; else fail "$out"; fi
  grep -q '^chooser$' "$CTL/backend.log" && ok "the first recording went through the chooser" ||
    fail "the back end saw no chooser: $(tr "\n" " " <"$CTL/backend.log")"
  grep -q 'cursor 4$' "$CTL/backend.log" && ok "pointer metadata asked for" ||
    fail "cursor mode: $(grep start "$CTL/backend.log")"
fi

# 2. The restore token: the next recording takes no chooser and gets a new token.
has_token() { python3 -c 'import re,sys; sys.exit(0 if re.search(r"<portalRestoreToken>\s*[^<\s]", open(sys.argv[1]).read()) else 1)' "$SETTINGS"; }
has_token && ok "the restore token is stored" || fail "no restore token in the settings"
choosers=$(backend_count chooser)
# Twice, with a setting changed for the recording: lumora puts the settings file
# back afterwards, and the token stored meanwhile must survive that.
for again in 2 3; do
  "$LUMORA" record --seconds 2 --no-audio -o "$HOME/again$again.mp4" >"$HOME/again.out" 2>&1 ||
    fail "recording $again: $(tail -3 "$HOME/again.out")"
done
if [[ $(backend_count chooser) == "$choosers" && $(backend_count restored) -ge 2 ]]; then
  ok "the second and third recordings took no chooser"
else
  fail "the second recording went through the chooser again: $(tr "\n" " " <"$CTL/backend.log")"
fi
tokens=$(LOG | grep -c 'new restore token')
((tokens >= 3)) && has_token && ok "every Start gave a token, and the newest is kept" ||
  fail "new tokens seen: $tokens; stored: $(grep -o '<portalRestoreToken>[^<]*' "$SETTINGS")"

# 4. The chooser declined: a clear message, no recording, the engine answers.
: >"$CTL/decline"
# A stored token would skip the chooser: the user is asked only without one.
python3 -c 'import re,sys; p=sys.argv[1]; open(p,"w").write(re.sub(r"<portalRestoreToken>[^<]*</portalRestoreToken>", "", open(p).read()))' "$SETTINGS"
"$LUMORA" record --seconds 2 --no-audio -o "$HOME/declined.mp4" >"$HOME/declined.out" 2>&1
rc=$?
rm -f "$CTL/decline"
if ((rc == 1)) && grep -q "Screen sharing was cancelled" "$HOME/declined.out"; then
  ok "declined: the user is told ($(grep -m1 cancelled "$HOME/declined.out"))"
else
  fail "declined: exit $rc, $(tail -3 "$HOME/declined.out")"
fi
[[ ! -s $HOME/declined.mp4 ]] && ok "declined: no file" || fail "declined: a file was written"
"$LUMORA" status >"$HOME/status1.out" 2>&1 && ok "declined: the engine answers status" ||
  fail "declined: status: $(cat "$HOME/status1.out")"

# 5. PipeWire killed mid-recording: a whole file, a message, the engine answers.
( sleep 4; kill "$(cat "$LUMORA_WL_PIDS/pipewire")" ) &
killer=$!
"$LUMORA" record --seconds 15 --no-audio -o "$HOME/killed.mp4" >"$HOME/killed.out" 2>&1
rc=$?
wait $killer
if [[ -s $HOME/killed.mp4 ]] && out=$(python3 "$HERE/frames.py" whole "$HOME/killed.mp4" 2 8); then
  ok "PipeWire killed: $out"
else
  fail "PipeWire killed: exit $rc, $(tail -3 "$HOME/killed.out"); ${out:-no file}"
fi
grep -q "no longer shared" "$HOME/killed.out" && ok "PipeWire killed: the user is told" ||
  fail "PipeWire killed: no message in $(tail -3 "$HOME/killed.out")"
"$LUMORA" status >"$HOME/status2.out" 2>&1 && ok "PipeWire killed: the engine answers status" ||
  fail "PipeWire killed: status: $(cat "$HOME/status2.out")"

if ((failed)); then
  echo "--- engine log (last lines)"
  LOG | tail -40
  echo "--- back end log"
  cat "$CTL/backend.log"
fi
exit $failed
