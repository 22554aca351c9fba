#!/usr/bin/env bash
# Runs a test that starts the development service on its fixed port
# (127.0.0.1:8793) in a network namespace of its own, loopback up: each such
# test has the port to itself, so that ctest runs them side by side. The
# command learns it from OWN_NETWORK=1 and then takes no lock on the port.
# Where no namespace can be made (not root, no unshare or ip), the command
# runs as it is and waits for the port's lock file as it would when run by
# hand; the build then also gives these tests a ctest resource lock (see
# riduve_devservice_test in Riduve.cmake).
#   own_network.sh COMMAND [ARGS...]
if [[ -z ${OWN_NETWORK:-} ]]; then
  if unshare --net -- ip link set lo up 2>/dev/null; then
    exec unshare --net -- bash -c 'ip link set lo up && OWN_NETWORK=1 exec "$@"' own_network.sh "$@"
  fi
  # Set but empty: the command has been through here and shares the port
  # (a script that re-runs itself through this file stops there).
  export OWN_NETWORK=
fi
exec "$@"
