#!/usr/bin/env bash
# build-prefixed-libm.sh <musl libc.a> <output .a> <symbol>...
# Takes the objects of musl's libc that define the named math routines, plus every object they need,
# renames all their symbols with the prefix "tavrin_" and archives them. The result gives the engine
# the same bits on every machine, whatever the system's libm is.
set -euo pipefail
libc=$1; out=$2; shift 2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"

# symbol -> object that defines it, and object -> the symbols it needs, from one pass of nm over the archive
declare -A defined_in needs
while read -r o type sym; do
  case $type in
    T|D|R|B|W|V) defined_in[$sym]=$o ;;
    U|w|v) needs[$o]+=" $sym" ;;
  esac
done < <(nm -A "$libc" 2>/dev/null | awk -F'[: ]+' 'NF>=4 {print $2, $(NF-1), $NF}')

# closure over undefined symbols; the stack protector stays the system's own
declare -A chosen
pending=("$@")
while [ ${#pending[@]} -gt 0 ]; do
  sym=${pending[-1]}; unset 'pending[-1]'
  [ "$sym" = "__stack_chk_fail" ] && continue
  o=${defined_in[$sym]:-}
  [ -n "$o" ] || { echo "build-prefixed-libm: musl defines no '$sym'" >&2; exit 1; }
  [ -n "${chosen[$o]:-}" ] && continue
  chosen[$o]=1
  for u in ${needs[$o]:-}; do pending+=("$u"); done
done

# one objcopy over an archive of the chosen objects renames them all at once
rm -f "$out"
ar x "$libc" "${!chosen[@]}"
ar rcs picked.a "${!chosen[@]}"
objcopy --prefix-symbols=tavrin_ picked.a prefixed.a
objcopy --redefine-sym tavrin___stack_chk_fail=__stack_chk_fail prefixed.a "$out"
