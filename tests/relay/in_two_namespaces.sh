#!/usr/bin/env bash
# Runs a test program between two network namespaces that it makes itself:
#
#   in_two_namespaces.sh PROGRAM [ARGUMENT...]
#
# The script re-runs itself inside new network and mount namespaces (and a
# user namespace when not run as root), makes a second network namespace
# beside it and joins the two with a veth pair:
#
#   this side    vorna0  10.203.0.1/24  (the stand-in LAN address)
#                lo      127.0.0.1, 10.203.0.3/32 (a second address of this machine)
#   other side   vorna1  10.203.0.2/24  (another machine: /run/netns/vorna-peer)
#
# and runs PROGRAM on this side with VORNA_PEER_NETNS, VORNA_LAN_ADDRESS,
# VORNA_SECOND_ADDRESS, VORNA_PEER_ADDRESS and VORNA_PEER_LINK describing
# them. Nothing leaves the namespaces, and they end with the script. /run is
# a private tmpfs inside (for ip netns). A machine that refuses the
# namespaces fails the test: it never passes unrun.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENT...]" >&2; exit 2; }

if [ "${VORNA_NETNS_INSIDE:-}" != 1 ]; then
  for program in ip unshare; do
    command -v "$program" >/dev/null \
      || { echo "FAIL: $program is not installed (./test installs what the tests need)" >&2; exit 1; }
  done
  namespaces=(--net --mount --fork)
  # Without root, a user namespace grants what the other namespaces need.
  [ "$(id -u)" = 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
  if ! unshare "${namespaces[@]}" true 2>/dev/null; then
    echo "FAIL: cannot make network and mount namespaces here" \
         "('unshare ${namespaces[*]}' was refused); run as root or enable user namespaces" >&2
    exit 1
  fi
  program=$(realpath -m "$1")
  shift
  VORNA_NETNS_INSIDE=1 exec unshare "${namespaces[@]}" "$0" "$program" "$@"
fi

mount -t tmpfs tmpfs /run
ip link set lo up
ip addr add 10.203.0.3/32 dev lo
ip netns add vorna-peer
ip link add vorna0 type veth peer name vorna1 netns vorna-peer
ip addr add 10.203.0.1/24 dev vorna0
ip link set vorna0 up
ip -n vorna-peer link set lo up
ip -n vorna-peer addr add 10.203.0.2/24 dev vorna1
ip -n vorna-peer link set vorna1 up

export VORNA_PEER_NETNS=/run/netns/vorna-peer VORNA_PEER_LINK=vorna1
export VORNA_LAN_ADDRESS=10.203.0.1 VORNA_SECOND_ADDRESS=10.203.0.3 VORNA_PEER_ADDRESS=10.203.0.2
exec "$@"
