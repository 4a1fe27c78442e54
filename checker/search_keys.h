// What the searches offer where the tape ends, and how they tell states
// apart: the answers of each call, and the key of a wait state, by value and
// by rank, all read from what the tape library holds. Why the keys are
// sound: docs/guarantees.md, "Why it is sound".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape_library.h"

using Answers = std::vector<std::vector<std::uint8_t>>;

// How a search tells wait states apart, and which answers it offers.
enum class Keying {
  // By value: a state holds the cycle's number in the run, the timestamps held,
  // the highest and every timestamp fetched in the cycle; a fetch offers the
  // highest, one above and below it, 0, 2^63 and 2^64-1.
  values,
  // By rank: a state holds no cycle number and no timestamp, only the places
  // of the timestamps held and the highest in the order of the points (the
  // timestamps held, the highest and the boundaries 0, 2^63-1, 2^63 and
  // 2^64-1): at a point or between two neighbours; a call's start is a state
  // of its own. A fetch offers one timestamp per place (each point, and the
  // middle of each gap between two neighbours) and every error class; a wait
  // offers each entry's conditions on their own, and each answer that leaves
  // the cycle where it was repeated many times over as one answer.
  ranks,
};

struct SearchMode {
  Keying keying = Keying::values;
  // By rank only: every wait may also fail with ENOMEM or EFAULT, and each
  // answer of a wait, and of the first call of a cycle, may also set errno to
  // EAGAIN (the value the cycle tests) in every call until the next wait.
  // What the cycle can read of errno depends on the answers since the last
  // wait only (tape_library.h), so the keys need not hold it.
  bool errno_answers = false;
};

// One answer of the search, repeated this many times, is one answer of the
// complete search: a time-out, EAGAIN, code 13 after input, and the three in
// turn. A cycle that counted them would change course within it.
constexpr unsigned repeated_answers = 100;

Answers get_fd_answers(SearchMode mode);
// Shared by every wait of the same pattern (which entries poll looks at and
// which of those wait for input), computed once per pattern.
const Answers &wait_answers(const pollfd *fds, unsigned long count, SearchMode mode);
// Answers that leave the cycle where it was, each repeated_answers times.
Answers repeated_wait_answers(const pollfd *fds, unsigned long count);
Answers fetch_answers(const TapeLibrary &library, SearchMode mode);
Answers give_back_answers();

// The key of a wait state.
std::string state_at_wait(const TapeLibrary &library, const pollfd *fds, unsigned long count, SearchMode mode);
