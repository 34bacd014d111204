#!/usr/bin/env bash
# Checks that a program links no Qt library, neither itself (its NEEDED
# entries) nor through the libraries it loads (what ldd resolves).
# Arguments: the program.
set -euo pipefail
program="$1"
needed="$(readelf -d "$program")" || { echo "readelf cannot read $program"; exit 1; }
loaded="$(ldd "$program")" || { echo "ldd cannot resolve $program"; exit 1; }
grep -q NEEDED <<<"$needed" || { echo "$program names no library at all"; exit 1; }
if grep -i 'libqt' <<<"$needed$loaded"; then
    echo "$program links Qt"
    exit 1
fi
echo "$(basename "$program") links no Qt library"
