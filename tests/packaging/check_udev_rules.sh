#!/usr/bin/env bash
# Checks a udev rules file line by line, as udev reads it: every rule is a
# comma-separated list of KEY==value / KEY!=value matches and KEY=value,
# KEY+=value assignments with quoted values and known keys; and the rules
# give the seat's user access to each of the programmers.
set -euo pipefail
rules="$1"
shift
status=0
declare -A granted=()
lineno=0
while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    rest="$line"
    vendor="" product="" uaccess=0 usb=0
    while [ -n "$rest" ]; do
        if [[ "$rest" =~ ^[[:space:]]*([A-Z_]+(\{[A-Za-z0-9_]+\})?)[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*\"([^\"]*)\"[[:space:]]*(,|$)(.*)$ ]]; then
            key="${BASH_REMATCH[1]}" op="${BASH_REMATCH[3]}" value="${BASH_REMATCH[4]}"
            rest="${BASH_REMATCH[6]}"
            case "${key%%\{*}" in
                SUBSYSTEM | ATTR | ATTRS | ACTION | KERNEL | DRIVER | ENV) ;;
                MODE | GROUP | OWNER | TAG | RUN | SYMLINK) ;;
                *) echo "$rules:$lineno: unknown key $key"; status=1 ;;
            esac
            case "$key$op$value" in
                "SUBSYSTEM==usb") usb=1 ;;
                "TAG+=uaccess") uaccess=1 ;;
            esac
            [ "$key" = "ATTR{idVendor}" ] && [ "$op" = "==" ] && vendor="$value"
            [ "$key" = "ATTR{idProduct}" ] && [ "$op" = "==" ] && product="$value"
            if [ "$key" = "MODE" ] && ! [[ "$value" =~ ^0[0-7]{3}$ ]]; then
                echo "$rules:$lineno: bad MODE $value"; status=1
            fi
        else
            echo "$rules:$lineno: cannot parse: $rest"
            status=1
            break
        fi
    done
    if [ "$usb" = 1 ] && [ "$uaccess" = 1 ] && [ -n "$vendor" ] && [ -n "$product" ]; then
        granted["$vendor:$product"]=1
    fi
done <"$rules"
for id in "$@"; do
    if [ -z "${granted[$id]:-}" ]; then
        echo "$rules: no rule gives the seat's user access to $id"
        status=1
    fi
done
exit $status
