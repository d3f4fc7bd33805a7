#!/bin/sh
# in_namespaces.sh BINARY [ARGS...]: runs BINARY in a private network namespace joined by a veth pair to a
# second one, "mdpeer", where the tests start their peers (`ip netns exec mdpeer ...`): md0 192.168.77.1/24
# here, md1 192.168.77.2/24 there, multicast on both. A private mount namespace with its own /run/netns keeps
# the name from clashing with other runs. Exits 77, which CTest counts as skipped, where no namespace can be
# made.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  echo "private network namespaces need root, unshare and ip (iproute2)"
  exit 77
fi
if ! unshare -n -m true 2>/dev/null; then
  echo "this machine refuses to make a network namespace"
  exit 77
fi
mkdir -p /run/netns
exec unshare -n -m --propagation private sh -ec '
  mount -t tmpfs tmpfs /run/netns
  ip link set lo up
  ip netns add mdpeer
  ip link add md0 type veth peer name md1
  ip link set md1 netns mdpeer
  ip addr add 192.168.77.1/24 dev md0
  ip link set md0 up
  ip netns exec mdpeer ip link set lo up
  ip netns exec mdpeer ip addr add 192.168.77.2/24 dev md1
  ip netns exec mdpeer ip link set md1 up
  ip route add 224.0.0.0/4 dev md0
  ip netns exec mdpeer ip route add 224.0.0.0/4 dev md1
  exec "$@"' in_namespaces "$@"
