#!/bin/sh
# Renders a man page with every groff warning turned on and fails when groff
# fails or prints anything at all on standard error. Given a version and a
# date, the page's title line must also carry them, as
#   .TH NAME SECTION "DATE" "vexal-korvane VERSION" ...
# and no template placeholder (@NAME@) may be left in the page.
# Usage: check_manpage.sh PAGE [VERSION DATE]
set -u
page=${1:?usage: check_manpage.sh PAGE [VERSION DATE]}
version=${2:-}
date=${3:-}
status=0
if [ -n "$version" ]; then
  th=$(grep -m 1 '^\.TH ' "$page")
  case $th in
    ".TH "*" \"$date\" \"vexal-korvane $version\""|".TH "*" \"$date\" \"vexal-korvane $version\" "*) ;;
    *)
      printf '%s: title line does not carry version %s and date %s: %s\n' \
        "$page" "$version" "$date" "$th" >&2
      status=1 ;;
  esac
  if left=$(grep -n '@[A-Z_][A-Z_]*@' "$page"); then
    printf '%s: placeholders left:\n%s\n' "$page" "$left" >&2
    status=1
  fi
fi
err=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$err" ]; then
  printf 'groff -man -Tutf8 -ww %s: exit status %d\n%s\n' "$page" "$rc" "$err" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "$page renders without warnings"
exit "$status"
