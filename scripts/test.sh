#!/usr/bin/env bash
# Installs what is missing, builds the client and its tests (plain, and the unit tests again under
# ASan+UBSan), and runs everything through one CTest run, whose summary comes last.
# Usage: scripts/test.sh [--tsan]   (--tsan adds the unit tests under ThreadSanitizer)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# The kernel and tools of the VM test; without them only that test fails, saying why.
bash scripts/vm-deps.sh || echo "test.sh: scripts/vm-deps.sh failed; vm_real_kernel will fail" >&2

jobs=$(nproc)
build=${KT_BUILD_DIR:-$top/build-test}
asan=${KT_ASAN_BUILD_DIR:-$top/build-test-asan}
extra_dirs="$asan/tests"

cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=address >/dev/null
cmake --build "$asan" -j"$jobs"

if [ "${1:-}" = "--tsan" ]; then
  tsan=${KT_TSAN_BUILD_DIR:-$top/build-test-tsan}
  cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=thread >/dev/null
  cmake --build "$tsan" -j"$jobs"
  extra_dirs="$extra_dirs;$tsan/tests"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKT_SANITIZED_TEST_DIRS=$extra_dirs" >/dev/null
cmake --build "$build" -j"$jobs"

cd "$build"
ctest --output-on-failure -j"$jobs"
