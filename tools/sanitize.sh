#!/usr/bin/env bash
# Builds the tree under a sanitizer and runs the tests, or fuzzes the pure
# readers and the markup rebuild. From the repository root:
#
#   tools/sanitize.sh address [ctest arguments]   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                                 build-asan/, every test
#   tools/sanitize.sh thread [ctest arguments]    ThreadSanitizer, build-tsan/, every test
#   tools/sanitize.sh fuzz [seconds] [target...]  libFuzzer (clang) with ASan+UBSan, build-fuzz/,
#                                                 each fuzz target for `seconds` (default 180)
#
# ctest arguments narrow the run, e.g. `tools/sanitize.sh thread -R 'Relay|Adb'`.
# Any sanitizer report fails the test that made it. Reports that come from
# inside Qt (which is not built with the sanitizer) are suppressed by
# tools/sanitizers/*.supp, each entry with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh

mode=${1:-}
[ $# -gt 0 ] && shift
supp=$PWD/tools/sanitizers

case "$mode" in
  address)
    ensure_packages $BUILD_PACKAGES $TEST_PACKAGES
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    cmake --build build-asan -j2
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    (cd build-asan && ctest --output-on-failure -j2 --timeout 1800 "$@")
    ;;
  thread)
    ensure_packages $BUILD_PACKAGES $TEST_PACKAGES
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
    cmake --build build-tsan -j2
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    (cd build-tsan && ctest --output-on-failure -j2 --timeout 1800 "$@")
    ;;
  fuzz)
    seconds=${1:-180}
    [ $# -gt 0 ] && shift
    ensure_packages $BUILD_PACKAGES $FUZZ_PACKAGES
    CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=OFF -DVORNA_FUZZ_WITH_LIBFUZZER=ON \
      -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=(fuzz_rental_reply fuzz_notice_days fuzz_rows fuzz_device_listing fuzz_token_lines fuzz_markup)
    cmake --build build-fuzz -j2 --target "${targets[@]}"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    failed=()
    for target in "${targets[@]}"; do
      corpus=build-fuzz/corpus/$target
      mkdir -p "$corpus"
      echo "== $target for ${seconds}s"
      # The seeds in fuzz/corpus/ stay as they are; what the fuzzer finds goes
      # to build-fuzz/corpus/, a crash to build-fuzz/crash-<target>-*. An
      # input that takes more than 30 s is a stall, and a finding.
      build-fuzz/fuzz/$target -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/crash-$target-" "$corpus" "fuzz/corpus/${target#fuzz_}" \
        || failed+=("$target")
    done
    [ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}" >&2; exit 1; }
    ;;
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
