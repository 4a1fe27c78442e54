#!/usr/bin/env bash
# The check of the cycle's state must fail for each way state can cross the
# loop or outlive a call: each row plants one into a copy of the tool's
# sources, and the check must reject it with the row's words. The sources as
# they stand must pass.
#
#   cycle_state_check_test.sh CLANGXX COMPILE_COMMANDS ARCHIVE
set -euo pipefail
clangxx=$1
commands=$2
archive=$3
here=$(cd "$(dirname "$0")" && pwd)
tool="$here/../tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|file in tool/|perl program on it (no bar)|words the check must say
plants=(
  "a counter in the loop's header|synchronization_cycle.cpp|s/  while \(!gather_after_one_wait\(state\)\) \{\n  \}/  for (unsigned passes = 0; !gather_after_one_wait(state); ++passes) {\n    if (passes == 3600)\n      throw std::runtime_error(\"gave up\");\n  }/|keeps 'passes'"
  "a count in a lambda's capture|synchronization_cycle.cpp|s/  while \(!gather_after_one_wait\(state\)\) \{\n  \}/  auto gave_up = [passes = 0u]() mutable { return ++passes > 3600; };\n  while (!gather_after_one_wait(state)) {\n    if (gave_up())\n      throw std::runtime_error(\"gave up\");\n  }/|keeps 'gave_up'"
  "a wait retried inside the pass|synchronization_cycle.cpp|s/  const int ready = poll\(([^;]*)\);/  int ready = 0;\n  for (unsigned tries = 0; tries < 3600 \&\& ready == 0; ++tries)\n    ready = poll(\1);/|keeps 'tries'"
  "a static in a function the cycle calls|synchronization_cycle.cpp|s/(const char \*dead_descriptor_problem\(short conditions\) \{\n)/\1  static unsigned reports = 0;\n  if (++reports > 16)\n    return \"gave up\";\n/|'reports' outlives the call (static)"
  "a member added to a helper|synchronization_cycle.cpp|s/(  std::vector<pollfd> entries_;\n)/\1  unsigned waits_ = 0;\n/; s/(pollfd \*data\(\) \{) /\1 ++waits_; /|LoopState holds {GError *; const std::vector<_ZylStream *>; std::map<_ZylStream *, _ZylFrame *>; std::vector<pollfd>; unsigned int; unsigned long}"
  "a writable variable at namespace scope|synchronization_cycle.cpp|s/(constexpr int wait_timeout_ms = 1000;\n)/\1guint64 carried = 0;\n/; s/(  LoopState state\{[^\n]*\n)/\1  state.highest = carried++;\n/|'carried' (guint64) is writable at namespace scope"
  "a static in another unit the cycle reaches|stream_handles.cpp|s/(gboolean give_back_frame\(ZylStream \*stream, ZylFrame \*\*frame, GError \*\*error\) \{\n)/\1  static unsigned give_backs = 0;\n  ++give_backs;\n/|stream_handles.cpp keeps storage between calls"
)

# The build's command for a unit of tool/, as words.
command_for() {
  perl -MJSON::PP -e '
    local $/; my $db = decode_json(<STDIN>);
    my ($entry) = grep { $_->{file} =~ m{/tool/\Q$ARGV[0]\E$} } @$db;
    die "no command for $ARGV[0]\n" unless $entry;
    print map { "$_\n" } ($entry->{arguments} ? @{ $entry->{arguments} } : split " ", $entry->{command});' "$1" <"$commands"
}

status=0
say() { echo "cycle state check test: $*"; }
out="$work/out"
if ! bash "$here/cycle_state_check.sh" "$clangxx" "$commands" "$archive" >"$out" 2>&1; then
  say "the tool as it stands fails the check:"
  cat "$out"
  status=1
fi
for plant in "${plants[@]}"; do
  IFS='|' read -r name file edit words <<<"$plant"
  mkdir -p "$work/plant"
  cp "$tool/$file" "$work/plant/$file"
  perl -0pi -e "$edit" "$work/plant/$file"
  if cmp -s "$tool/$file" "$work/plant/$file"; then
    say "$name: the plant no longer applies to tool/$file"
    status=1
    continue
  fi
  args=("$clangxx" "$commands" "$archive")
  if [ "$file" = synchronization_cycle.cpp ]; then
    args+=("$work/plant/$file")
  else
    # Built as the build builds it, and put in a copy of the archive.
    mapfile -t words_of < <(command_for "$file")
    compile=("${words_of[0]}")
    for ((i = 1; i < ${#words_of[@]}; ++i)); do
      case ${words_of[i]} in
      -o) ((++i)) ;;
      -c) ((++i)) ;;
      *) compile+=("${words_of[i]}") ;;
      esac
    done
    if ! "${compile[@]}" -c "$work/plant/$file" -o "$work/plant/$file.o" 2>"$out"; then
      say "$name: the plant does not build:"
      cat "$out"
      status=1
      continue
    fi
    cp "$archive" "$work/plant/archive.a"
    ar r "$work/plant/archive.a" "$work/plant/$file.o" 2>/dev/null
    args[2]="$work/plant/archive.a"
  fi
  if bash "$here/cycle_state_check.sh" "${args[@]}" >"$out" 2>&1; then
    say "$name: not caught"
    status=1
  elif ! grep -qF -- "$words" "$out"; then
    say "$name: caught, but without saying \"$words\":"
    cat "$out"
    status=1
  else
    say "$name: caught ($(grep -m1 -F -- "$words" "$out"))"
  fi
  rm -rf "$work/plant"
done
exit "$status"
