#!/usr/bin/env bash
# Runs a program in a private world of its own, as the end-to-end tests
# run the real program:
#
#   in_private_world.sh PROGRAM [ARGUMENT...]
#
# The script re-runs itself inside new network, mount, host-name and PID
# namespaces (stage.sh): loopback holds the stand-in LAN address
# 198.51.100.7, the host name resolves to it, /tmp is private, and ending
# processes by name sees only what runs here. PROGRAM runs as a child of
# the namespace's first process with VORNA_LAN_ADDRESS naming that address
# and VORNA_OUTER_PID_NAMESPACE the PID namespace the script was started in
# (for the guard in tests/adb/namespace_guard.h). Everything it leaves
# running ends with the script. Exit code: PROGRAM's, or 1 when the
# namespaces cannot be made here.
set -euo pipefail
[ -z "${VORNA_E2E_TRACE:-}" ] || set -x
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENT...]" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=stage.sh
source "$here/stage.sh"

if [ "${VORNA_E2E_INSIDE:-}" != 1 ]; then
  stage_require adb ip unshare
  program=$(realpath -m "$1")
  shift
  VORNA_OUTER_PID_NAMESPACE=$(readlink /proc/self/ns/pid)
  export VORNA_OUTER_PID_NAMESPACE
  stage_enter_namespaces "$(realpath "$0")" "$program" "$@"
fi

program=$1
shift
lan_address=198.51.100.7
stage_private_world "$lan_address" vorna-load program
export VORNA_LAN_ADDRESS=$lan_address
# Not exec'd: this shell stays process 1 and reaps what the program leaves.
code=0
"$program" "$@" || code=$?
exit "$code"
