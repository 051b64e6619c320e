#!/bin/bash
# Records each call and answers like systemctl on a host where started units
# stay active.
dir="$(dirname "$(dirname "$0")")"
echo "$*" >> "$dir/systemctl.log"
unit="${@: -1}"
file="/etc/systemd/system/$unit"
case "$1" in
  is-active)
    if [ -e "$dir/state/$unit" ]; then echo active; exit 0; fi
    if [ -e "$dir/state/$unit.failed" ]; then echo failed; exit 3; fi
    echo inactive; exit 3 ;;
  list-unit-files)
    echo "UNIT FILE STATE VENDOR PRESET"
    if [ -e "$file" ]; then echo "$unit enabled enabled"; echo; echo "1 unit files listed."
    else echo; echo "0 unit files listed."; fi ;;
  show) sed -n 's/^Restart=//p' "$file" ;;
  enable|disable) [ -e "$file" ] || { echo "Unit file $unit does not exist." >&2; exit 1; } ;;
  start|restart) [ -e "$file" ] || exit 5; touch "$dir/state/$unit" ;;
  stop) rm -f "$dir/state/$unit" ;;
  daemon-reload) ;;
  *) exit 1 ;;
esac
