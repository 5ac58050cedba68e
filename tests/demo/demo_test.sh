#!/bin/bash
# Runs scripts/demo on the programs of the build directory given and checks
# what it printed: both credentials issued, both daemons on them, the service
# started with db and app online before web and stopped with web offline
# first, the task complete on both clusters, both daemons ended cleanly and
# nothing of the demo left running or mounted.
set -u
demo=$1
build=$2
out=$(mktemp /tmp/demo-test-XXXXXX)
trap 'rm -f "$out"' EXIT
status=0
DEMO_NO_BUILD=1 BUILD=$build timeout 150 "$demo" >"$out" 2>&1 || status=$?
fail=0
check() {  # check WHAT COUNT PATTERN: the fixed text PATTERN appears COUNT times
  local n
  n=$(grep -cF -- "$3" "$out")
  if [ "$n" -ne "$2" ]; then
    echo "FAILED: $1: \"$3\" printed $n times, not $2"
    fail=1
  fi
}
# The line number of the first line holding the fixed text (0 when none).
line_of() { grep -nF -m1 -- "$1" "$out" | cut -d: -f1 | grep . || echo 0; }
before() {  # before WHAT A B: A is printed, and before B
  local a b
  a=$(line_of "$2")
  b=$(line_of "$3")
  if [ "$a" -eq 0 ] || [ "$b" -eq 0 ] || [ "$a" -ge "$b" ]; then
    echo "FAILED: $1: \"$2\" (line $a) not before \"$3\" (line $b)"
    fail=1
  fi
}

[ "$status" -eq 0 ] || { echo "FAILED: scripts/demo ended with status $status"; fail=1; }
check "credentials issued" 2 "(tul, zeb_domain@192.0.2.7) stored"
check "daemons on their credentials" 2 "Successfully found  credential for zebd."
check "state before any report" 2 "shop        |UNKNOWN|"
check "start accepted" 1 "R-16-25-40288 Start of quillon service shop initiated successfully"
check "online on both clusters" 2 "shop        |ONLINE|"
check "groups online" 3 "|ONLINE|    TAQ"
check "task complete on both clusters" 2 "State             |COMPLETE|"
check "subtasks" 2 "SubtasksCompleted 3"
check "stop accepted" 1 "R-16-25-40227 Stop of Quillon Service shop initiated successfully"
check "daemons ended" 2 "zebd exited with status 0: Quillon Services Daemon exited gracefully"
check "nothing left" 1 "== done: nothing of the demo is left running or mounted"
# Dependency order: web online after db and app; offline before them.
before "db online before web" "online   east:db" "online   east:web"
before "app online before web" "online   west:app" "online   east:web"
before "web offline before db" "offline  east:web" "offline  east:db"
before "web offline before app" "offline  east:web" "offline  west:app"
before "stopped after the start" "online   east:web" "offline  east:web"
if [ "$fail" -ne 0 ]; then
  echo "--- scripts/demo printed:"
  cat "$out"
  exit 1
fi
echo "scripts/demo: all steps shown, nothing left behind"
