#!/usr/bin/env bash
# Sets up the machine, builds the plug-in and opens the game service's demo page in QtWebKit:
# in a window when $DISPLAY is reachable (it stays until you close it), under Xvfb otherwise
# (it runs for DEMO_SECONDS). The page is served on 127.0.0.1 and seen by the browser at
# http://play.<first allowed domain>/. Leaves in out/demo/:
#   screenshot.png  the page after DEMO_SECONDS seconds
#   events.log      what the plug-in reported, one line per event, as it arrived
#   result.json     the page's full record
#   home/           the HOME the plug-in ran with (its files go to home/.skarvel)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/release
OUT=$ROOT/out/demo
SECONDS_TO_RUN=${DEMO_SECONDS:-5}
PYTHON=/usr/bin/python3     # the python3 that has PyQt5, whatever PATH says

bash tools/setup.sh

mkdir -p "$ROOT/build"
echo "demo: building the plug-in"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" --target npskarvel standin_packages

domain=$(sed -n 's/^SKARVEL_ALLOWED_DOMAIN_1:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
rm -rf "$OUT"
mkdir -p "$OUT/plugins" "$OUT/home"
cp "$BUILD/code/libnpskarvel.so" "$OUT/plugins/"
# The repository's stand-in game, installed where the plug-in looks for the game package of
# the developer root "demo" (the real game comes with a download run).
packages=$(sed -n 's/^STANDIN_PACKAGE_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
mkdir -p "$OUT/home/.skarvel/demo/basekr"
cp "$packages/bin.kpk" "$OUT/home/.skarvel/demo/basekr/bin.kpk"

driver=(
    "$PYTHON" "$ROOT/tests/browser/driver.py"
    --url "http://play.$domain/?root=demo"
    --pages "$ROOT/tools/demo" --pages "$ROOT/tests/browser/pages"
    --plugin-dir "$OUT/plugins"
    --screenshot "$OUT/screenshot.png" --log "$OUT/events.log" --out "$OUT/result.json"
    --title "Skarvel demo" --duration "$SECONDS_TO_RUN"
)
export HOME=$OUT/home
if "$PYTHON" "$ROOT/tests/browser/driver.py" --check-display; then
    echo "demo: opening the demo page on $DISPLAY; close the window (or press Ctrl+C) to end"
    "${driver[@]}" --stay
else
    echo "demo: no display reachable; running the page under Xvfb for $SECONDS_TO_RUN seconds"
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "${driver[@]}"
fi

echo "demo: event log:"
sed 's/^/  /' "$OUT/events.log"
echo "demo: screenshot $OUT/screenshot.png, event log $OUT/events.log"
