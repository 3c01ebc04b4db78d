#!/usr/bin/env bash
# Sets up the machine, builds the plug-in and opens the game service's demo page in QtWebKit:
# in a window when $DISPLAY is reachable (it stays until you close it), under Xvfb otherwise
# (it runs for DEMO_SECONDS). The page is served on 127.0.0.1 and seen by the browser at
# http://play.<first allowed domain>/. Its chat runs on ejabberd at 127.0.0.1 with the service's
# protocol component and a second player (tools/demo/im_demo.py, skarvel_im_peers), in network
# and mount namespaces of its own when the script runs as root (ejabberd's certificate comes from
# the build's test CA, which the plug-in trusts there only). Leaves in out/demo/:
#   screenshot.png  the page after DEMO_SECONDS seconds
#   events.log      what the plug-in reported, one line per event, as it arrived
#   result.json     the page's full record
#   home/           the HOME the plug-in ran with (the game it installed is in home/.skarvel/demo)
#   served/         what the loopback file server offered: game/manifest.json and files/
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/release
OUT=$ROOT/out/demo
SECONDS_TO_RUN=${DEMO_SECONDS:-8}
PYTHON=/usr/bin/python3     # the python3 that has PyQt5, whatever PATH says

bash tools/setup.sh

mkdir -p "$ROOT/build"
echo "demo: building the plug-in"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 \
    || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" --target npskarvel standin_packages kpktool skarvel_im_peers

domain=$(sed -n 's/^SKARVEL_ALLOWED_DOMAIN_1:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
rm -rf "$OUT"
mkdir -p "$OUT/plugins" "$OUT/home"
cp "$BUILD/code/libnpskarvel.so" "$OUT/plugins/"
# The game service's file server, played by the page server on 127.0.0.1: a manifest and the
# repository's stand-in game package, which the page's download run installs below the
# developer root "demo".
packages=$(sed -n 's/^STANDIN_PACKAGE_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
mkdir -p "$OUT/served/game" "$OUT/served/files"
kpktool=$BUILD/tools/kpktool/kpktool
cp "$packages/bin.kpk" "$OUT/served/files/bin.kpk"
# A data package made with the package tool from an ordinary zip, and a plain file.
"$PYTHON" - "$OUT/served/data01.zip" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("maps/demo.map", os.urandom(1 << 20))
    z.writestr("readme.txt", "stand-in game data of the demo\n")
PY
"$kpktool" scramble "$OUT/served/data01.zip" "$OUT/served/files/data01.kpk"
rm "$OUT/served/data01.zip"
printf 'stand-in notes of the demo\n' >"$OUT/served/files/notes.txt"
entry() {   # SOURCE DIR GROUP [checked]: one manifest entry
    local file=$OUT/served/files/$1 check=""
    [[ ${4:-} == checked ]] && check=", \"chksum\": $("$kpktool" chksum "$file")"
    printf '  {"source": "%s", "dir": "%s", "local": "%s", "size": %s%s, "groups": [%s]}' \
        "$1" "$2" "$1" "$(stat -c %s "$file")" "$check" "$3"
}
{
    echo '{"files": ['
    entry bin.kpk basekr '"zn_minset"' checked; echo ','
    entry data01.kpk basekr '"zn_baseset"' checked; echo ','
    entry notes.txt basekr ''; echo
    echo ']}'
} >"$OUT/served/game/manifest.json"

driver=(
    "$PYTHON" "$ROOT/tests/browser/driver.py"
    --url "http://play.$domain/?root=demo&files=http://127.0.0.1:{port}/"
    --pages "$ROOT/tools/demo" --pages "$ROOT/tests/browser/pages" --pages "$OUT/served"
    --plugin-dir "$OUT/plugins"
    --screenshot "$OUT/screenshot.png" --log "$OUT/events.log" --out "$OUT/result.json"
    --title "Skarvel demo" --duration "$SECONDS_TO_RUN"
)
# The chat server and its peers live as long as the browser run they wrap. The plug-in trusts its
# configured CA bundle: im_demo.py mounts the one with the test CA (made when the build is
# configured) over it, in the run's own mount namespace.
chat=("$PYTHON" "$ROOT/tools/demo/im_demo.py" "$BUILD/tests/servers/skarvel_im_peers" "$OUT/served" --)
SKARVEL_XMPP_CA_FILE=$(sed -n 's/^SKARVEL_XMPP_CA_FILE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
export SKARVEL_XMPP_CA_FILE SKARVEL_TEST_CA_DIR=$BUILD/tests/xmpp-ca
export HOME=$OUT/home
if "$PYTHON" "$ROOT/tests/browser/driver.py" --check-display; then
    echo "demo: opening the demo page on $DISPLAY; close the window (or press Ctrl+C) to end"
    "${chat[@]}" "${driver[@]}" --stay
else
    echo "demo: no display reachable; running the page under Xvfb for $SECONDS_TO_RUN seconds"
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "${chat[@]}" "${driver[@]}"
fi

echo "demo: event log:"
sed 's/^/  /' "$OUT/events.log"
echo "demo: screenshot $OUT/screenshot.png, event log $OUT/events.log"
