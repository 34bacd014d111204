#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a temporary
# root and checks its layout and manual pages, then starts both unpacked
# programs from another directory. With lintian installed, the package must
# draw no error and no warning from it.
# Arguments: the build directory.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/neotandro_*.deb)
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: neotandro$' "$work/info" || fail "wrong package name"
grep -q '^ Maintainer: ' "$work/info" || fail "no maintainer"
grep -q 'GPL-3.0-or-later' "$work/info" || fail "the control data names no licence"
grep -q '^ Depends: .*libusb-1.0-0' "$work/info" || { echo "no libusb dependency"; cat "$work/info"; exit 1; }
grep -q '^ Depends: .*libqt5widgets5' "$work/info" || { echo "no Qt dependency"; cat "$work/info"; exit 1; }

root="$work/root"
dpkg -x "$deb" "$root"
lib=usr/lib/neotandro
for f in $lib/neotandro $lib/neotandro-cli $lib/ngpgames.db $lib/wsgames.db $lib/knowngood.db \
    usr/lib/udev/rules.d/60-neotandro.rules \
    usr/share/applications/org.neotandro.NeoTandro.desktop \
    usr/share/icons/hicolor/scalable/apps/neotandro.svg \
    usr/share/metainfo/org.neotandro.NeoTandro.metainfo.xml \
    usr/share/doc/neotandro/copyright usr/share/doc/neotandro/changelog.gz \
    usr/share/man/man1/neotandro.1.gz usr/share/man/man1/neotandro-cli.1.gz; do
    [ -e "$root/$f" ] || fail "missing in the package: $f"
done
# The programs sit beside their catalogs; bin holds relative links to them.
for program in neotandro neotandro-cli; do
    [ -f "$root/$lib/$program" ] && [ -x "$root/$lib/$program" ] ||
        fail "$lib/$program is not a program"
    [ -L "$root/usr/bin/$program" ] || fail "usr/bin/$program is not a link"
    [ "$(readlink "$root/usr/bin/$program")" = "../lib/neotandro/$program" ] ||
        fail "usr/bin/$program points elsewhere: $(readlink "$root/usr/bin/$program")"
done
# bin holds programs and links to them, nothing else.
for f in "$root"/usr/bin/*; do
    if [ -L "$f" ]; then
        [ -x "$f" ] || fail "dangling link in bin: $f"
    elif ! [ -f "$f" ] || ! [ -x "$f" ]; then
        fail "not a program in bin: $f"
    fi
done
# The copyright file states the program's licence and keeps the data's.
grep -q '^License: GPL-3.0-or-later$' "$root/usr/share/doc/neotandro/copyright" ||
    fail "the copyright file does not state the program's licence"
grep -q '^License: CC0-1.0$' "$root/usr/share/doc/neotandro/copyright" ||
    fail "the copyright file lost the data's licence"

# The manual pages are compressed without a time stamp and render without
# a warning.
for page in neotandro neotandro-cli; do
    gz="$root/usr/share/man/man1/$page.1.gz"
    gzip -t "$gz" || fail "$page.1.gz is not a gzip file"
    [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || fail "$page.1.gz carries a time stamp"
    if command -v man >/dev/null; then
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$gz" >"$work/$page.txt" \
            2>"$work/$page.err" || fail "man cannot render $page.1.gz: $(cat "$work/$page.err")"
        [ ! -s "$work/$page.err" ] || fail "man warns on $page.1.gz: $(cat "$work/$page.err")"
        grep -q "^NAME" "$work/$page.txt" || fail "$page.1.gz renders without a NAME section"
    fi
done

# Both unpacked programs start from another directory through their links
# and find their catalogs beside themselves: the window (a missing catalog
# ends it with status 1) and the command line, which must not warn either.
mkdir "$work/cwd"
cd "$work/cwd"
# Settings and learned games of their own, never the user's.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
status=0
QT_QPA_PLATFORM=offscreen timeout 60 "$root/usr/bin/neotandro" --simulate --quit-after-start ||
    status=$?
[ "$status" = 0 ] || fail "the unpacked program did not start (status $status)"
[ -f "$work/cwd/log.txt" ] || fail "the unpacked program wrote no log"
timeout 60 "$root/usr/bin/neotandro-cli" --simulate info --device 1 \
    >"$work/cli.out" 2>"$work/cli.err" || status=$?
[ "$status" = 0 ] || fail "the unpacked neotandro-cli failed (status $status): $(cat "$work/cli.err")"
[ ! -s "$work/cli.err" ] || fail "the unpacked neotandro-cli warned: $(cat "$work/cli.err")"
grep -q . "$work/cli.out" || fail "the unpacked neotandro-cli printed nothing"
for program in neotandro neotandro-cli; do
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --version \
        >"$work/version" || fail "$program --version failed"
    grep -q '^License GPL-3.0-or-later' "$work/version" || fail "$program --version names no licence"
done

# Errors and warnings fail the package; informational tags may stay.
if command -v lintian >/dev/null; then
    status=0
    lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 ||
        status=$?
    cat "$work/lintian"
    [ "$status" = 0 ] || fail "lintian failed the package (status $status)"
else
    echo "lintian is not installed: the package was not checked with it"
fi
echo "package ok: $(basename "$deb")"
