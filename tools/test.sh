#!/usr/bin/env bash
# Sets up the machine, checks, builds, and runs every test:
#   0. the house style (.clang-format) over every tracked C++ file, then clang-tidy (.clang-tidy)
#      over code/, both before anything is built;
#   1. the full build: every test (unit, threads, real servers, QtWebKit);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests and those against the
#      loopback servers (libcurl, files and temporary files are leak-checked there);
#   3. ThreadSanitizer: the thread and queue tests;
#   4. the libFuzzer targets, each for a bounded time.
# Any failure, style difference, clang-tidy or sanitizer finding ends the run with a non-zero status,
# and so does a test without a label (no labelled pass would run it). The closing line sums the
# passes: "N passed, N failed, N skipped". With CI=true a skipped test fails the run as well.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
HALF_JOBS=$(( (JOBS + 1) / 2 ))

bash tools/setup.sh

echo "== house style: clang-format"
# The tracked C++ files as they stand in the working tree; a difference fails the run.
git ls-files -z -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' | xargs -0 -r -n 16 -P "$JOBS" clang-format --dry-run -Werror

configure() {             # DIR [cmake options...]
    local dir=$1; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}
configure_and_build() {   # DIR [cmake options...]
    configure "$@"
    cmake --build "$1" -j "$JOBS"
}

PASSED=0
FAILED=0
SKIPPED=0
totals() { echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"; }
run_ctest() {             # DIR JOBS [ctest options...]
    local dir=$1 jobs=$2 status=0; shift 2
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" 2>&1 | tee "$dir.ctest.log" || status=$?
    # The summary from ctest's last "N tests failed out of M" on. M counts the skipped tests too,
    # which the summary lists under "The following tests did not run:" as "(Skipped)" (or, never
    # run at all, "(Disabled)").
    local summary counts skipped=""
    summary=$(awk '/ tests failed out of [0-9]+$/ { n = 0 } { line[n++] = $0 } END { for (i = 0; i < n; i++) print line[i] }' \
        "$dir.ctest.log")
    counts=$(sed -n '1s/.* \([0-9][0-9]*\) tests failed out of \([0-9][0-9]*\)$/\1 \2/p' <<<"$summary")
    if [[ -n $counts ]]; then
        skipped=$(awk '/^The following tests did not run:/ { list = 1; next }
                       list && !/^[[:space:]]/ { list = 0 }
                       list && /\((Skipped|Disabled)\)$/ { sub(/^[[:space:]]*[0-9]+ - /, ""); print }' <<<"$summary")
        local failed=${counts% *} total=${counts#* } skips
        skips=$(grep -c . <<<"$skipped" || true)
        FAILED=$((FAILED + failed))
        SKIPPED=$((SKIPPED + skips))
        PASSED=$((PASSED + total - failed - skips))
    fi
    if ((status != 0)); then
        totals
        exit "$status"
    fi
    # CI runs as root on a fresh machine, where every test can run: a skip there hides a test.
    if [[ ${CI:-} == true && -n $skipped ]]; then
        echo "CI: these tests were skipped in $dir, and a skip fails a CI run:"
        sed 's/^/    /' <<<"$skipped"
        echo "(why: their output in $dir/Testing/Temporary/LastTest.log)"
        totals
        exit 1
    fi
}
# The sanitizer passes run only tests that carry their label; a discovered test without any
# (gtest_discover_tests leaves one whose name holds a bracket out of the list the labels are set
# on) would run in none of them. The fuzz targets get theirs from add_test itself.
check_labels() {          # DIR
    local names='s/^ *Test *#[0-9]*: //p' unlabelled
    unlabelled=$(LC_ALL=C comm -23 <(ctest --test-dir "$1" -N | sed -n "$names" | LC_ALL=C sort) \
        <(ctest --test-dir "$1" -N -L . | sed -n "$names" | LC_ALL=C sort))
    if [[ -n $unlabelled ]]; then
        echo "tests without a label in $1 (no labelled pass runs them):"
        sed 's/^/    /' <<<"$unlabelled"
        exit 1
    fi
}

mkdir -p build
echo "== clang-tidy: code/"
# The configured release build's compile commands (generated headers exist after configuring);
# every finding is an error (.clang-tidy), and run-clang-tidy fails when any file has one.
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
run-clang-tidy -p build/release -j "$JOBS" -quiet "$ROOT/code/" >build/release.clang-tidy.log 2>&1 ||
    { cat build/release.clang-tidy.log; echo "clang-tidy found faults (above)"; exit 1; }

echo "== full build and every test"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Real servers, X and the browser share the machine with every other test: a test that
# fails under that load gets one more try. The sanitizer passes get no second try (a
# finding must fail the run) and run on half the cores instead.
run_ctest build/release "$JOBS" --repeat until-pass:2

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and real servers"
configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DSKARVEL_SANITIZE=address,undefined
check_labels build/asan
# The suppressions name only library frames that leak by themselves (each with its reason).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$ROOT/tools/lsan.supp" \
    run_ctest build/asan "$HALF_JOBS" -L '^(unit|servers)$'

echo "== ThreadSanitizer: thread and queue tests"
configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DSKARVEL_SANITIZE=thread
check_labels build/tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan "$HALF_JOBS" -L threads

if [[ -n $(find fuzz -name '*.cpp' -print -quit) ]]; then
    echo "== fuzz targets"
    configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DSKARVEL_FUZZ=ON -DSKARVEL_BENCH=OFF
    run_ctest build/fuzz "$JOBS" -L fuzz
fi
echo "== all tests passed"
totals
