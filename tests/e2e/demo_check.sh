#!/usr/bin/env bash
# The demo as a test (scripts/demo.sh with its checks on). A run whose rig
# moved its own echo path measures the rig, not the helper: PipeWire now and
# then shifts one of the rig's streams by a quantum on a loaded machine. Such
# a run is played again, three runs at most; the first run whose rig held
# decides, with every check.
set -uo pipefail
demo="$1"
report="${VRN_DEMO_OUT:?}/report.txt"
status=1
for run in 1 2 3; do
  bash "$demo" && exit 0
  status=$?
  grep -q "^check failed: the rig's echo path moved" "$report" 2>/dev/null || exit "$status"
  echo "demo check: in run $run the rig's echo path moved; playing the meeting again" >&2
done
exit "$status"
