#!/usr/bin/env bash
# Holds an aarch64 binary to what a camera's userland is sure to have: the
# libraries it needs (NEEDED) and the newest C library symbol version it asks for.
#
#   audit-portable.sh [--limit 2.17] [--symbols UNSTRIPPED] FILE
#
# Fails when FILE needs a library that platform/camera-libraries.txt does not
# list, or that it marks as the shared C++ runtime, any C++ runtime version
# (GLIBCXX_, CXXABI_, GCC_) or a GLIBC_ version newer than --limit (by
# default GLIBC_2.17, the first aarch64 C library). Every symbol newer than
# the limit is named with the functions that call it (found in UNSTRIPPED,
# FILE itself by default). Prints the measured floor: the newest GLIBC_
# version FILE needs.
set -euo pipefail

limit=2.17
symbols=
while [ $# -gt 1 ]; do
  case $1 in
    --limit) limit=$2; shift 2 ;;
    --symbols) symbols=$2; shift 2 ;;
    *) break ;;
  esac
done
file=${1:?usage: audit-portable.sh [--limit 2.17] [--symbols UNSTRIPPED] FILE}
symbols=${symbols:-$file}
[ -f "$file" ] || { echo "audit: no file $file" >&2; exit 1; }
name=$(basename "$file")
# binutils' readelf reads any architecture; its objdump only this machine's.
objdump=$(command -v llvm-objdump || command -v aarch64-linux-gnu-objdump)

problems=()

readelf -h "$file" | grep -q 'Machine: *AArch64' || problems+=("it is not an aarch64 binary")

# The portable build links the C++ runtime in: a name marked as that runtime is refused.
allowed_needed=()
while read -r library kind; do
  case $library in '' | '#'*) continue ;; esac
  [ -n "$kind" ] || allowed_needed+=("$library")
done <"$(dirname "$0")/../platform/camera-libraries.txt"
needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for library in $needed; do
  case " ${allowed_needed[*]} " in
    *" $library "*) ;;
    *) problems+=("it needs $library, which a camera need not have") ;;
  esac
done

# The version needs (.gnu.version_r) are what the loader checks; the dynamic
# symbols say which import asks for which of them.
versions=$(readelf -V -W "$file" | sed -n '/version_r/,$s/.*Name: \([^ ]*\).*/\1/p' | sort -u)
for version in $versions; do
  case $version in
    GLIBC_PRIVATE) problems+=("it needs GLIBC_PRIVATE, the C library's internals") ;;
    GLIBC_[0-9]*) ;;
    *) problems+=("it needs $version, which a camera's C++ runtime may lack (link it statically)") ;;
  esac
done
floor=$(grep '^GLIBC_[0-9]' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -n 1 || true)

newer_than() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

# Who calls each import, from the disassembly: "symbol function; function".
callers() {
  [ -n "$objdump" ] || { echo "audit: no llvm-objdump to find the callers with" >&2; return 0; }
  "$objdump" -d -C --no-show-raw-insn "$symbols" | awk '
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn); next }
    match($0, /[ \t]bl?[ \t]+(0x)?[0-9a-f]+ <[^>]*@plt>/) {
      target = substr($0, RSTART, RLENGTH); sub(/.*</, "", target); sub(/@plt>$/, "", target)
      if (fn !~ /@plt$/ && !seen[target SUBSEP fn]++) list[target] = list[target] (list[target] ? "; " : "") fn
    }
    END { for (t in list) print t "\t" list[t] }'
}

newer=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" && $8 ~ /@GLIBC_[0-9]/ { print $8 }' |
  sed 's/ *(.*//; s/@\{1,2\}GLIBC_/ /' | sort -u |
  while read -r symbol version; do
    if newer_than "$version" "$limit"; then echo "$symbol $version"; fi
  done)
if [ -n "$newer" ]; then
  calls=$(callers)
  while read -r symbol version; do
    who=$(awk -F '\t' -v s="$symbol" '$1 == s { print $2 }' <<<"$calls")
    echo "$name: $symbol@GLIBC_$version is newer than the limit GLIBC_$limit; called from: ${who:-no direct call (taken by address)}"
  done <<<"$newer"
fi

if [ -n "$floor" ] && newer_than "$floor" "$limit"; then
  problems+=("it needs GLIBC_$floor, newer than the limit GLIBC_$limit")
fi

echo "$name: needs ${needed//$'\n'/, }; newest C library version needed: GLIBC_${floor:-none} (limit GLIBC_$limit)"
if [ ${#problems[@]} -gt 0 ]; then
  for problem in "${problems[@]}"; do echo "audit: $name: $problem" >&2; done
  exit 1
fi
