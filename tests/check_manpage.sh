#!/bin/sh
# Renders a man page with every groff warning turned on and fails when groff
# fails or prints anything at all on standard error.
# Usage: check_manpage.sh PAGE
set -u
page=${1:?usage: check_manpage.sh PAGE}
err=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$err" ]; then
  printf 'groff -man -Tutf8 -ww %s: exit status %d\n%s\n' "$page" "$rc" "$err" >&2
  exit 1
fi
echo "$page renders without warnings"
