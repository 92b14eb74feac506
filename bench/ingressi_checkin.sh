#!/usr/bin/env bash
# The entrance server's check-in bench beside nginx (bench/ingressi_checkin_bench.cpp). nginx is
# taken from the system when installed; otherwise its Debian package is fetched with apt-get and
# unpacked under the build directory, so that no service is registered or started. Only this
# script installs it: `make test` never needs it.
#
#   bench/ingressi_checkin.sh [benchmark options]     (BUILD=<dir> for another build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

nginx=$(command -v nginx || true)
if [ -z "$nginx" ] && [ -x /usr/sbin/nginx ]; then nginx=/usr/sbin/nginx; fi
if [ -z "$nginx" ]; then
  dest="$build/bench-nginx"
  if [ ! -x "$dest/usr/sbin/nginx" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download nginx)
    mkdir -p "$dest"
    dpkg -x "$tmp"/nginx_*.deb "$dest"
  fi
  nginx="$dest/usr/sbin/nginx"
fi

cmake --build "$build" -j "${JOBS:-3}" --target b_ingressi_checkin_bench
QV_NGINX="$nginx" "$build/bench/b_ingressi_checkin_bench" "$@"
