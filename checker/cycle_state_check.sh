#!/usr/bin/env bash
# Checks the premises of the complete search that no search can check: that
# the synchronisation cycle keeps nothing from one call to the next, and
# carries from one wait to the next only its LoopState, whose members the
# search's key mirrors (docs/guarantees.md, "Why it is sound").
#
#   cycle_state_check.sh CLANGXX COMPILE_COMMANDS ARCHIVE [SOURCE]
#
# It reads what the compilers made of the code, not its text: the cycle's
# unit as clang parses it, with the flags the build gives it in
# COMPILE_COMMANDS (loop_state_check.pl says what it checks there), and the
# sections of every object of quorlin_core (ARCHIVE) that the cycle's calls
# reach. SOURCE, by default the cycle's own file, is parsed in its place.
set -euo pipefail
clangxx=$1
commands=$2
archive=$3
here=$(cd "$(dirname "$0")" && pwd)
status=0
fail() {
  echo "cycle state check: $*" >&2
  status=1
}

# The build's command for the cycle's unit, as words, one per line.
mapfile -t words < <(perl -MJSON::PP -e '
  local $/; my $db = decode_json(<STDIN>);
  my ($entry) = grep { $_->{file} =~ m{/tool/synchronization_cycle\.cpp$} } @$db;
  die "cycle state check: $ARGV[0] has no command for tool/synchronization_cycle.cpp\n" unless $entry;
  my @words = $entry->{arguments} ? @{ $entry->{arguments} } : split " ", $entry->{command};
  print "$entry->{file}\n", map { "$_\n" } @words;' "$commands" <"$commands")
source_file=${4:-${words[0]}}
# Its flags for clang: the defines, include folders and language standard.
flags=()
for ((i = 2; i < ${#words[@]}; ++i)); do
  case ${words[i]} in
  -D* | -I* | -std=*) flags+=("${words[i]}") ;;
  -isystem) flags+=("${words[i]}" "${words[i + 1]}") ;;
  esac
done
command -v "$clangxx" >/dev/null || fail "no $clangxx to read the cycle's unit with (package clang)"
if [ "$status" -eq 0 ]; then
  "$clangxx" "${flags[@]}" -fsyntax-only -Xclang -ast-dump=json "$source_file" | perl "$here/loop_state_check.pl" ||
    fail "$source_file: something besides the LoopState crosses a loop that waits (above)"
fi

# Nothing outlives a call: no writable static or thread storage in the
# cycle's object or in any object of the archive that it reaches, through
# the symbols one needs and another defines. What relocation fills in once
# and then leaves read-only (vtables, type information, the personality
# routine's address) carries nothing.
symbols=$(nm -A "$archive" 2>/dev/null | sed -E 's/^[^:]*:([^:]*):/\1 /')
reached=" synchronization_cycle.cpp.o "
pending="synchronization_cycle.cpp.o"
grep -q '^synchronization_cycle\.cpp\.o ' <<<"$symbols" || fail "$archive holds no synchronization_cycle.cpp.o"
while [ -n "$pending" ]; do
  next=""
  for object in $pending; do
    for symbol in $(awk -v o="$object" '$1 == o && $2 == "U" { print $3 }' <<<"$symbols"); do
      for definer in $(awk -v s="$symbol" 'NF == 4 && $4 == s && $3 ~ /^[TtDdBbRrVvWwu]$/ { print $1 }' <<<"$symbols"); do
        [[ "$reached" == *" $definer "* ]] && continue
        reached+="$definer "
        next+=" $definer"
      done
    done
  done
  pending=$next
done
storage=$(readelf -SW "$archive" | awk '
  /^File: / { unit = $2; sub(/.*\(/, "", unit); sub(/\)$/, "", unit); next }
  /^ *\[ *[0-9]+\]/ {
    line = $0; sub(/^ *\[ *[0-9]+\] */, "", line); split(line, f, / +/)
    name = f[1]; size = f[5]
    if (name !~ /^\.(data|bss|tdata|tbss)/ || name ~ /^\.data\.rel\.ro/ || name == ".data.rel.local.DW.ref.__gxx_personality_v0")
      next
    if (size !~ /^0+$/) print unit, name, "0x" size
  }')
while read -r unit section size; do
  [ -n "$unit" ] && [[ "$reached" == *" $unit "* ]] &&
    fail "${unit%.o} keeps storage between calls: section $section of $size bytes"
done <<<"$storage"

[ "$status" -eq 0 ] && echo "cycle state check: nothing outlives a call (objects reached:$(sed 's/\.cpp\.o//g' <<<"$reached")); across its loops that wait only the LoopState, of the types the key mirrors"
exit "$status"
