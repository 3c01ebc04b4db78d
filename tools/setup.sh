#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# A no-op when all of them are there already; otherwise one apt-get update, then one install.
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format clang-tidy
    libcurl4-openssl-dev libgloox-dev libjsoncpp-dev zlib1g-dev libx11-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # tests: real peers, fixtures, locales
    nginx python3 zip unzip locales curl
    # XMPP server of the IM tests (each test runs its own on free loopback ports)
    ejabberd
    # the real browser engine, its display and input
    python3-pyqt5 python3-pyqt5.qtwebkit libqt5webkit5 xvfb xauth xdotool x11-apps
    openssl fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    [[ $(id -u) == 0 ]] || SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A locale whose decimal separator is "," for the locale-independence tests of JSON numbers.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
    SUDO=""
    [[ $(id -u) == 0 ]] || SUDO=sudo
    $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
fi
