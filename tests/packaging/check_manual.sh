#!/usr/bin/env bash
# Checks a manual page against its program: every long option and every
# command that `PROGRAM --help` names is described in the page, and man
# renders the page without a warning.
# Arguments: the program, its manual page.
set -euo pipefail
program="$1"
page="$2"
status=0
help="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help)"
# Options as the help writes them (--name); commands from the lines of its
# SYNOPSIS section that begin with the program's name.
name="$(basename "$program")"
mapfile -t options < <(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
mapfile -t commands < <(sed -n '/^SYNOPSIS$/,/^[A-Z]/p' <<<"$help" |
    sed -n "s/^ *$name \([a-z][a-z-]*\).*/\1/p" | sort -u)
[ ${#options[@]} -gt 0 ] || { echo "$program --help names no option"; exit 1; }
for option in "${options[@]}"; do
    # troff writes a hyphen as \-.
    grep -qF -- "${option//-/\\-}" "$page" || { echo "$page: $option is not described"; status=1; }
done
for command in "${commands[@]}"; do
    grep -qE -- "^\.(B|BR|BI|TP) .*${command//-/\\\\-}" "$page" ||
        { echo "$page: the command $command is not described"; status=1; }
done
errors="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)" ||
    { echo "man cannot render $page: $errors"; exit 1; }
[ -z "$errors" ] || { echo "man warns on $page: $errors"; status=1; }
exit $status
