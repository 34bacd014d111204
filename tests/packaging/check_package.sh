#!/usr/bin/env bash
# Builds the Debian package from this build tree, unpacks it into a temporary
# root and checks its layout, then starts the unpacked program.
# Arguments: the build directory.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/neotandro_*.deb)
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: neotandro$' "$work/info"
grep -q '^ Maintainer: ' "$work/info"
grep -q '^ Depends: .*libusb-1.0-0' "$work/info" || { echo "no libusb dependency"; cat "$work/info"; exit 1; }
grep -q '^ Depends: .*libqt5widgets5' "$work/info" || { echo "no Qt dependency"; cat "$work/info"; exit 1; }

root="$work/root"
dpkg -x "$deb" "$root"
fail() { echo "$*"; exit 1; }
for f in usr/lib/neotandro/neotandro usr/lib/neotandro/ngpgames.db usr/lib/neotandro/wsgames.db \
    usr/lib/udev/rules.d/60-neotandro.rules \
    usr/share/applications/org.neotandro.NeoTandro.desktop \
    usr/share/icons/hicolor/scalable/apps/neotandro.svg \
    usr/share/metainfo/org.neotandro.NeoTandro.metainfo.xml usr/share/doc/neotandro/copyright; do
    [ -e "$root/$f" ] || fail "missing in the package: $f"
done
[ -L "$root/usr/bin/neotandro" ] || fail "usr/bin/neotandro is not a link"
[ "$(readlink "$root/usr/bin/neotandro")" = "../lib/neotandro/neotandro" ] ||
    fail "usr/bin/neotandro points elsewhere: $(readlink "$root/usr/bin/neotandro")"
# bin holds programs and links to them, nothing else.
for f in "$root"/usr/bin/*; do
    if [ -L "$f" ]; then
        [ -x "$f" ] || fail "dangling link in bin: $f"
    elif ! [ -f "$f" ] || ! [ -x "$f" ]; then
        fail "not a program in bin: $f"
    fi
done
if [ -e "$root/usr/lib/neotandro/neotandro-cli" ]; then
    [ "$(readlink "$root/usr/bin/neotandro-cli")" = "../lib/neotandro/neotandro-cli" ] ||
        fail "usr/bin/neotandro-cli is not a link to the program"
fi

# The unpacked program starts from another directory through its link and
# finds its catalogs beside itself (a missing catalog ends it with status 1).
mkdir "$work/cwd"
cd "$work/cwd"
QT_QPA_PLATFORM=offscreen timeout 60 "$root/usr/bin/neotandro" --quit-after-start ||
    fail "the unpacked program did not start (status $?)"
[ -f "$work/cwd/log.txt" ] || fail "the unpacked program wrote no log"
echo "package ok: $(basename "$deb")"
