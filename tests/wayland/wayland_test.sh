#!/usr/bin/env bash
# CTest entry: the portal recordings (checks.sh) inside a private Wayland session
# (session.sh). Skips (exit 77, the reason printed) where the session cannot
# start; CI installs what it needs (scripts/deps).
set -uo pipefail
BUILD=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d /tmp/lumora-wayland.XXXXXX)
chmod 0755 "$WORK"
"$HERE/session.sh" "$BUILD" "$WORK/session" "$HERE/checks.sh" "$BUILD"
rc=$?
if ((rc == 0)); then
  rm -rf "$WORK"
else
  echo "wayland_test: the session's files stay in $WORK"
  for f in "$WORK"/session/logs/*.log; do
    [[ -f $f ]] && { echo "--- $f"; tail -n 15 "$f"; }
  done
fi
exit $rc
