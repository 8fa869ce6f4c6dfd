#!/usr/bin/env bash
# Installs what is missing on Debian 12, builds Polvek, then runs it or its tests.
#   tools/polvek.sh run    build and start the program
#   tools/polvek.sh test   build and run every test
#   tools/polvek.sh build  build only
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
build=${POLVEK_BUILD_DIR:-build}
packages=(cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-charts-dev qt6-translations-l10n
          libmosquitto-dev mosquitto mosquitto-clients qtkeychain-qt6-dev libsystemd-dev
          help2man desktop-file-utils appstream dpkg-dev file systemd man-db lintian)

. tools/install-missing.sh
install_missing "${packages[@]}"

# A compiler cache, where one is installed, makes a rebuild after a pull cheap.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" ${POLVEK_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"

case "$mode" in
  run)   exec "$build/app/polvek" ;;
  # Most tests spend their time waiting on the line's timeouts, not on the
  # processor, so two run per core.
  # When a test fails, what it said is repeated at the end, where a log cut
  # short in the middle still shows it.
  test)  cd "$build"
         if ctest --output-on-failure -j"$(( $(nproc) * 2 ))"; then exit 0; fi
         echo "=== what the failed tests said ==="
         grep -E -A4 "FAIL!|ERROR: AddressSanitizer|runtime error:|Subprocess aborted|Timeout" \
           Testing/Temporary/LastTest.log | cut -c1-300 | head -80 || true
         exit 8 ;;
  build) ;;
  *)     echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
