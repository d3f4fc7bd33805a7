#!/bin/sh
# in_namespace.sh BINARY [ARGS...]: runs BINARY in a private network namespace with lo up, multicast on and
# a 224.0.0.0/4 route on lo, and a veth pair nt0 (10.77.0.1/24, the default route) and nt1 (10.77.0.2/24).
# Exits 77, which CTest counts as skipped, where no such namespace can be made (not root, no unshare or ip).
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  echo "a private network namespace needs root, unshare and ip (iproute2)"
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "this machine refuses to make a network namespace"
  exit 77
fi
exec unshare -n sh -ec '
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  ip link add nt0 type veth peer name nt1
  ip addr add 10.77.0.1/24 broadcast + dev nt0
  ip addr add 10.77.0.2/24 broadcast + dev nt1
  ip link set nt0 up
  ip link set nt1 up
  ip route add default dev nt0
  exec "$@"' in_namespace "$@"
