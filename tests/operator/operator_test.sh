#!/bin/bash
# Follows the README's "Running zebd by hand" word for word: its fenced sh
# blocks, in order, as one script run from the top of a checkout whose
# "build" is the build tree given, in private mount, network and process
# namespaces (tests/support/private_system.sh). Checks that zebd started,
# answered the README's curl call with a JSON reply, that zebmsg showed a
# text for every entry of its log data file, and that zebd -stop stopped it.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  root=$1 build=$2
  S=$(mktemp -d /tmp/zeb-operator-XXXXXX)
  trap 'rmdir "$S/realetc" 2>/dev/null; rm -rf "$S"' EXIT
  # The section's fenced sh blocks, each announced by a marker line.
  awk '/^## / { in_section = ($0 == "## Running zebd by hand") }
       in_section && /^```sh$/ { in_block = 1; printf "printf \"\\n=== step %d\\n\"\n", ++n; next }
       in_block && /^```$/ { in_block = 0; next }
       in_block { print }' "$root/README.md" >"$S/steps.sh"
  steps=$(grep -c '^printf "\\n=== step' "$S/steps.sh" || true)
  [ "$steps" -ge 5 ] || { echo "FAILED: README.md shows $steps operator steps"; cat "$S/steps.sh"; exit 1; }
  status=0
  OP_ROOT=$root OP_BUILD=$build OP_S=$S timeout 240 \
    unshare --mount --net --pid --fork --mount-proc --propagation private /bin/bash "$0" --inside \
    >"$S/out" 2>&1 || status=$?
  fail=0
  step() { awk -v n="$1" '/^=== step / { on = ($3 == n) } on' "$S/out"; }
  expect() {  # expect WHAT STEP TEXT: the step printed the fixed text
    step "$2" | grep -qF -- "$3" || { echo "FAILED: $1: step $2 did not print \"$3\""; fail=1; }
  }
  last=$steps
  [ "$status" -eq 0 ] || { echo "FAILED: the steps ended with status $status"; fail=1; }
  expect "credential stored" 2 "(tul, zeb_domain@192.0.2.7) stored"
  expect "daemon on its configuration" 3 "R-16-25-40117 Loaded configuration successfully."
  expect "curl: JSON reply" 4 '{"QuillonServices" : [{"Name" : "shop",'
  expect "curl: success" 4 '"ExitCode" : 0}'
  expect "the log data file listed" "$last" "zebd_A"
  expect "log data file: credential found" "$last" "R-16-25-30060 Successfully found  credential for zebd."
  if step "$last" | grep -F "Could not find message"; then
    echo "FAILED: zebmsg found no text for the entries above"
    fail=1
  fi
  grep -qx "zebd stopped" "$S/out" || { echo "FAILED: zebd still ran after zebd -stop"; fail=1; }
  if [ "$fail" -ne 0 ]; then
    echo "--- the steps:"
    cat "$S/steps.sh"
    echo "--- printed:"
    cat "$S/out"
    exit 1
  fi
  echo "operator_test: the README's steps started zebd, answered curl and stopped it"
  exit 0
fi

# ---- inside the namespaces ----
S=$OP_S
. "$OP_ROOT/tests/support/private_system.sh"
ip link set lo up
private_system "$S" "$OP_ROOT" "$OP_BUILD"
trap 'leave_private_system "$S"' EXIT
# The checkout as the README's reader has it: its entries, "build" the tree
# under test.
mkdir "$S/checkout"
for e in "$OP_ROOT"/* "$OP_ROOT"/.[!.]*; do
  [ -e "$e" ] && [ "$(basename "$e")" != build ] && ln -s "$e" "$S/checkout/"
done
ln -s "$OP_BUILD" "$S/checkout/build"
cd "$S/checkout"
bash -e "$S/steps.sh"
# zebd -stop gives the daemon 10 s to go; a loaded machine may need longer
# (a zombie left to this namespace's first process does not count).
for i in $(seq 150); do
  if ! ps -C zebd -o stat= | grep -qv '^Z' &&
     grep -qF "R-16-25-30056 Quillon Services Daemon exited gracefully" /var/ZELKzeb/log/zebd_A.log; then
    echo "zebd stopped"
    break
  fi
  sleep 0.2
done
