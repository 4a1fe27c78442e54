// The scripted platform's parts shared by its three files: how the tape's
// bytes answer a wait, and the end of an input that broke a rule.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <glib.h>
#include <poll.h>

#include <zylstream.h>

namespace scripted {

constexpr int wait_timeout_ms = 1000;
constexpr gint no_buffer_ready = ZYL_ERROR_NO_BUFFER;
constexpr std::uint8_t fd_fails = 0xFE;
constexpr std::uint8_t fd_fails_silently = 0xFF;
constexpr std::uint8_t give_back_fails = 0xFF;

// Codes the cycle must not tolerate: 13 in other bit widths and signs included.
constexpr gint other_codes[] = {1, 5, 12, 14, -13, 269, 0, std::numeric_limits<gint>::max()};

constexpr guint64 top = std::numeric_limits<guint64>::max();
constexpr guint64 boundary_stamps[] = {0, 1, top / 2, top / 2 + 1, top - 1, top, 100, 200};

// The values a comparison of the cycle, or of a careless cycle, can single out
// without a timestamp to compare with: its start 0, the top bit's edge that a
// signed comparison turns on, and the largest value.
constexpr guint64 rank_boundaries[] = {0, top / 2, top / 2 + 1, top};
// A fetch's answer that carries its timestamp in the next eight bytes.
constexpr std::uint8_t stamp_follows = 0x80;

constexpr short dead_conditions[] = {POLLHUP, POLLERR, POLLNVAL, POLLHUP | POLLERR};

// What poll answers for one wait decision, as the cycle sees it: the count of
// entries reported, or -1 and an errno, and each entry's revents. It depends on
// the decision and the wait list only, so a search can tell which decisions
// the cycle cannot tell apart.
struct WaitAnswer {
  int result;
  int error;
};

WaitAnswer answer_wait(std::uint8_t decision, unsigned ready_mask, unsigned dead_mask, unsigned conditions,
                       const pollfd *fds, unsigned long count, short *revents);

// Reports a broken rule and ends the input.
[[noreturn]] void violation(const std::string &what);

}  // namespace scripted
