#!/usr/bin/env bash
# Builds the two Debian packages from this build tree: neotandro-cli (the
# command line, the catalogs, the udev rule; no Qt) and neotandro (the window,
# which depends on it). Checks each package's control data and contents,
# unpacks neotandro-cli alone and runs it, then unpacks both into one
# temporary root and starts both programs from another directory. With
# lintian installed, neither package may draw an error or a warning from it.
# Arguments: the build directory.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 2 ] || fail "expected two packages, got: ${debs[*]##*/}"
window=$(ls "$work"/out/neotandro_*.deb)
cli=$(ls "$work"/out/neotandro-cli_*.deb)
field() { dpkg-deb --field "$1" "$2"; }

# Control data: the same version, a maintainer and the licence in both.
version="$(field "$window" Version)"
[ "$(field "$cli" Version)" = "$version" ] || fail "the packages' versions differ"
for deb in "$window" "$cli"; do
    dpkg-deb --info "$deb" >"$work/info"
    grep -q '^ Maintainer: ' "$work/info" || fail "$deb: no maintainer"
    grep -q 'GPL-3.0-or-later' "$work/info" || fail "$deb: the control data names no licence"
done
[ "$(field "$window" Package)" = neotandro ] || fail "wrong name of the window's package"
[ "$(field "$cli" Package)" = neotandro-cli ] || fail "wrong name of the command line's package"
# Dependencies as "name" or "name (op version)", one a line.
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
depends "$window" >"$work/window.depends"
depends "$cli" >"$work/cli.depends"
for name in libusb-1.0-0 libqt5widgets5 libqt5svg5; do
    grep -q "^$name\( \|$\)" "$work/window.depends" ||
        fail "the window's package does not depend on $name: $(field "$window" Depends)"
done
# The window finds the catalogs beside itself only with the same release.
grep -qx "neotandro-cli (= $version)" "$work/window.depends" ||
    fail "the window's package does not depend on neotandro-cli (= $version): $(field "$window" Depends)"
grep -q '^libusb-1.0-0\( \|$\)' "$work/cli.depends" ||
    fail "the command line's package does not depend on libusb: $(field "$cli" Depends)"
! grep -qi 'qt' "$work/cli.depends" ||
    fail "the command line's package depends on Qt: $(field "$cli" Depends)"

# Contents: every file and link of each package, no more and no fewer (a
# file in both would stop dpkg from installing the second).
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | sort; }
lib=usr/lib/neotandro
sort >"$work/cli.expected" <<EOF
$lib/neotandro-cli
$lib/ngpgames.db
$lib/wsgames.db
$lib/knowngood.db
usr/bin/neotandro-cli
usr/lib/udev/rules.d/60-neotandro.rules
usr/share/doc/neotandro-cli/changelog.gz
usr/share/doc/neotandro-cli/copyright
usr/share/man/man1/neotandro-cli.1.gz
EOF
sort >"$work/window.expected" <<EOF
$lib/neotandro
usr/bin/neotandro
usr/share/applications/org.neotandro.NeoTandro.desktop
usr/share/icons/hicolor/scalable/apps/neotandro.svg
usr/share/metainfo/org.neotandro.NeoTandro.metainfo.xml
usr/share/doc/neotandro/changelog.gz
usr/share/doc/neotandro/copyright
usr/share/man/man1/neotandro.1.gz
EOF
for package in cli window; do
    contents "${!package}" >"$work/$package.contents"
    diff -u "$work/$package.expected" "$work/$package.contents" >"$work/diff" ||
        fail "the $package package's contents differ (- expected, + packaged): $(cat "$work/diff")"
done

root="$work/root"
cli_root="$work/cli-root"
dpkg -x "$cli" "$cli_root"
dpkg -x "$cli" "$root"
dpkg -x "$window" "$root"
# The programs sit beside their catalogs; bin holds relative links to them.
for program in neotandro neotandro-cli; do
    [ -f "$root/$lib/$program" ] && [ -x "$root/$lib/$program" ] ||
        fail "$lib/$program is not a program"
    [ -L "$root/usr/bin/$program" ] || fail "usr/bin/$program is not a link"
    [ "$(readlink "$root/usr/bin/$program")" = "../lib/neotandro/$program" ] ||
        fail "usr/bin/$program points elsewhere: $(readlink "$root/usr/bin/$program")"
    [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is a dangling link"
done

for package in neotandro neotandro-cli; do
    doc="$root/usr/share/doc/$package"
    # The copyright file states the program's licence and keeps the data's.
    grep -q '^License: GPL-3.0-or-later$' "$doc/copyright" ||
        fail "$package: the copyright file does not state the program's licence"
    grep -q '^License: CC0-1.0$' "$doc/copyright" ||
        fail "$package: the copyright file lost the data's licence"
    # The changelog's latest entry is the packaged release.
    gzip -t "$doc/changelog.gz" || fail "$package: changelog.gz is not a gzip file"
    latest="$(zcat "$doc/changelog.gz" | head -n 1)"
    [[ "$latest" == "neotandro ($version) "* ]] ||
        fail "$package: the changelog's latest entry is not release $version: $latest"

    # The manual pages are compressed without a time stamp, name the release
    # and render without a warning.
    gz="$root/usr/share/man/man1/$package.1.gz"
    gzip -t "$gz" || fail "$package.1.gz is not a gzip file"
    [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || fail "$package.1.gz carries a time stamp"
    zcat "$gz" | head -n 1 | grep -qF "\"NeoTandro $version\"" ||
        fail "$package.1.gz does not name release $version: $(zcat "$gz" | head -n 1)"
    if command -v man >/dev/null; then
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$gz" >"$work/$package.txt" \
            2>"$work/$package.err" || fail "man cannot render $package.1.gz: $(cat "$work/$package.err")"
        [ ! -s "$work/$package.err" ] || fail "man warns on $package.1.gz: $(cat "$work/$package.err")"
        grep -q "^NAME" "$work/$package.txt" || fail "$package.1.gz renders without a NAME section"
    fi
done

# The programs start from another directory through their links and find
# their catalogs beside themselves. The command line alone, as on a machine
# without the window's package: listing the emulated programmers (without a
# warning) and the machine's, naming a cartridge's game from the catalogs,
# printing its version. Then both, from the root that holds both packages: the window (a
# missing catalog ends it with status 1) and the command line.
mkdir "$work/cwd"
cd "$work/cwd"
# Settings and learned games of their own, never the user's.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
cli_runs() {
    local program="$1"; shift
    local status=0
    timeout 60 "$program" "$@" >"$work/cli.out" 2>"$work/cli.err" || status=$?
    [ "$status" = 0 ] || fail "$program $* failed (status $status): $(cat "$work/cli.err")"
    [ ! -s "$work/cli.err" ] || fail "$program $* warned: $(cat "$work/cli.err")"
    grep -q . "$work/cli.out" || fail "$program $* printed nothing"
}
cli_runs "$cli_root/usr/bin/neotandro-cli" --simulate list
# And the machine's own bus, through the system's libusb: whatever is plugged
# in (usually nothing), it lists and succeeds.
status=0
timeout 60 "$cli_root/usr/bin/neotandro-cli" list >"$work/cli.out" 2>"$work/cli.err" || status=$?
[ "$status" = 0 ] || fail "neotandro-cli list failed (status $status): $(cat "$work/cli.err")"
grep -q . "$work/cli.out" || fail "neotandro-cli list printed nothing"
cli_runs "$cli_root/usr/bin/neotandro-cli" --simulate info --device 1
cli_runs "$cli_root/usr/bin/neotandro-cli" --version
grep -q '^License GPL-3.0-or-later' "$work/cli.out" || fail "neotandro-cli --version names no licence"

status=0
QT_QPA_PLATFORM=offscreen timeout 60 "$root/usr/bin/neotandro" --simulate --quit-after-start ||
    status=$?
[ "$status" = 0 ] || fail "the unpacked program did not start (status $status)"
[ -f "$work/cwd/log.txt" ] || fail "the unpacked program wrote no log"
cli_runs "$root/usr/bin/neotandro-cli" --simulate info --device 1
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/neotandro" --version \
    >"$work/version" || fail "neotandro --version failed"
grep -q '^License GPL-3.0-or-later' "$work/version" || fail "neotandro --version names no licence"

# Errors and warnings fail a package; informational tags may stay.
if command -v lintian >/dev/null; then
    for deb in "$cli" "$window"; do
        status=0
        lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 ||
            status=$?
        cat "$work/lintian"
        [ "$status" = 0 ] || fail "lintian failed $(basename "$deb") (status $status)"
    done
else
    echo "lintian is not installed: the packages were not checked with it"
fi
echo "packages ok: $(basename "$cli") $(basename "$window")"
