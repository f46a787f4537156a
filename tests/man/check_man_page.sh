#!/usr/bin/env bash
# check_man_page.sh PAGE PROGRAM: `man -l` renders PAGE without a warning, and the page carries
# the program's name, synopsis, version and every section of its --help.
set -uo pipefail
page=${1:?page} program=${2:?program path}
exe=$program
program=$(basename "$program")
fail() { echo "FAIL [man $program]: $*"; exit 1; }
[ -s "$page" ] || fail "no man page at $page"
command -v man >/dev/null || fail "man is not installed (man-db)"
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
MANWIDTH=80 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8 man --warnings -l "$page" >"$out" 2>"$err" ||
  fail "man -l failed: $(head -c 300 "$err")"
[ ! -s "$err" ] || fail "man -l warned: $(head -c 300 "$err" | tr '\n' ' ')"
for heading in NAME SYNOPSIS DESCRIPTION; do
  grep -q "^$heading" "$out" || fail "no $heading section"
done
grep -q "^       $program - " "$out" || fail "the NAME line does not name $program"
# The footer: "PROGRAM VERSION   DATE   PROGRAM(1)", the version from PROGRAM --version.
version=$("$exe" --version | head -1)
[ -n "$version" ] || fail "$program --version printed nothing"
grep -q "^$version " <<<"$(grep -v '^$' "$out" | tail -1)" ||
  fail "the page's footer does not carry \"$version\": $(grep -v '^$' "$out" | tail -1)"
# help2man turns the help's headings "Options:", "Files:", ... into sections (OPTIONS, FILES)
# and the others ("Exit status:") into subsections.
while IFS= read -r heading; do
  h=${heading%:}
  grep -q -e "^${h^^}\$" -e "^   $heading\$" "$out" || fail "the help's \"$heading\" is not in the page"
done < <("$exe" --help | grep -E '^[A-Z][A-Za-z ]*:$')
# Each example of the help ("  $ command") stays a line of its own in the page: help2man joins
# indented lines into one paragraph unless they carry the prompt.
while IFS= read -r example; do
  # A long example wraps at the page's width and may be spaced out: its start must begin a line.
  start=${example#  }
  start=${start:0:30}
  awk -v s="$start" 'BEGIN { gsub(/ +/, " ", s) } { sub(/^ +/, ""); gsub(/ +/, " ") } index($0, s) == 1 { found = 1 } END { exit !found }' "$out" ||
    fail "the example \"${example#  }\" is not a line of its own in the page"
done < <("$exe" --help | grep -E '^  \$ ')
echo "ok [man $program]: $(wc -l <"$out") lines, version $version"
