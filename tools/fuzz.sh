#!/usr/bin/env bash
# Installs what is missing on Debian 12, builds the reply fuzz target with
# clang, runs every input of the seed corpus, then fuzzes from a fixed seed
# for a fixed time. Exits non-zero on any report.
#   tools/fuzz.sh [SECONDS]    default 150
# POLVEK_FUZZ_BUILD_DIR picks the build folder (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-150}
build=${POLVEK_FUZZ_BUILD_DIR:-build-fuzz}
packages=(cmake ninja-build clang-14 libfuzzer-14-dev libclang-rt-14-dev qt6-base-dev qt6-serialport-dev)

. tools/install-missing.sh
install_missing "${packages[@]}"

CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

# New inputs go to a scratch folder, never into the seed corpus in the tree;
# reports and the inputs that caused them go to the build folder.
work="$build/corpus"
rm -rf "$work"
mkdir -p "$work"
# A smaller quarantine than the default keeps memory flat over a million
# inputs; freed blocks are still held back long enough to catch a late use.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# 144 bytes hold the header and the most chunks the target reads (140).
flags=(-seed=1 -max_len=144 -len_control=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/")
# Every seed, whatever the time: -runs=0 runs the corpus given and stops.
"$build/fuzz_replies" "${flags[@]}" -runs=0 fuzz/corpus
echo "fuzz_replies: the seed corpus ($(ls fuzz/corpus | wc -l) inputs), no report"
start=$SECONDS
"$build/fuzz_replies" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work" fuzz/corpus
echo "fuzz_replies: $((SECONDS - start)) s of fuzzing, no report"
