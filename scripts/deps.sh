#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs what tallyd needs to build, test and demonstrate itself on Debian 12 (run as root).
set -euo pipefail

PACKAGES=(
  g++ cmake make pkgconf libpcap-dev libmnl-dev libseccomp-dev libgtest-dev   # build
  iproute2 util-linux procps tcpdump python3                    # tests: namespaces, captures
  tshark nfdump pmacct python3-scapy                            # collectors as test peers
  python3-prometheus-client                                     # the stats file's parser
  prometheus                                                    # promtool: the alert rules' checks
  mandoc man-db valgrind strace clang-14 libclang-rt-14-dev     # docs lint, checkers, fuzzing
  clang-format-14                                               # the layout check
  clang-tidy-14                                                 # the lint check
  lintian mmdebstrap systemd-container                          # the Debian package's checks
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Only promtool is wanted of prometheus: the server its package starts on a host run by
  # systemd is stopped and disabled again, if this script brought it.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now prometheus >/dev/null 2>&1 || true
  fi
fi

# The user the daemon runs as once start-up is over (the service's lib/sysusers.d/tallyd.conf
# makes it on installed systems); tests and the demo start it as root.
if ! getent passwd tallyd >/dev/null; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing user tallyd (run as root to make it)" >&2
    exit 1
  fi
  useradd --system --no-create-home --shell /usr/sbin/nologin tallyd
fi
