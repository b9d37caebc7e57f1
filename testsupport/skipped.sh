#!/usr/bin/env bash
# Says why each test of the last ctest run in a build was skipped: ctest shows only
# "(Skipped)", while GoogleTest's output, which ctest keeps in its log, says why.
#   bash testsupport/skipped.sh <build dir>
set -euo pipefail
log="${1:?usage: skipped.sh <build dir>}/Testing/Temporary/LastTest.log"
[[ -f "$log" ]] || exit 0
# GoogleTest writes "<file>:<line>: Skipped", the reason's lines, then "[  SKIPPED ] <test>".
awk '
  /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
  /: Skipped$/ { reading = 1; reason = ""; next }
  reading && /^\[  SKIPPED \]/ {
    print "skipped: " test ": " (reason == "" ? "(no reason given)" : reason)
    reading = 0
    next
  }
  reading { reason = reason (reason == "" ? "" : " ") $0 }
' "$log"
