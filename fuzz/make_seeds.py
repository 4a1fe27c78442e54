#!/usr/bin/env python3
# Writes the seed corpus of the cycle fuzzer: one input per case the cycle
# must handle, in the tape format described in checker/tape_library.h.
import os
import struct
import sys

TOP = 2**64 - 1
BOUNDARY = [0, 1, TOP // 2, TOP // 2 + 1, TOP - 1, TOP, 100, 200]
ALL = 0x07  # wait: every entry ready
FD_OK, GIVE_BACK_OK, GIVE_BACK_FAILS = 0, 0, 0xFF
TIMEOUT, EAGAIN, EINTR, EINVAL, ENOMEM = 0x03, 0x04, 0x05, 0x06, 0x0E
NO_BUFFER, NO_BUFFER_OTHER_DOMAIN, SILENT_FAILURE = 0xA0, 0xA1, 0xE0
EFAULT = 0x16
SETS_EAGAIN = 0x40  # wait: from here to the next wait, every call sets errno to EAGAIN


def header(count, descending=False, order=0):
    """count streams, listed in the order-th order of their handles
    (lexicographic from ascending), reversed when descending."""
    return [(5 * order + count) | (0x80 if descending else 0)]


def fds(count):
    return [FD_OK] * count


def ready(mask, dead=0, condition=0):
    """A wait reporting POLLIN on the entries in mask, and a dead condition
    (0 hang-up, 1 error, 2 invalid, 3 hang-up and error) on those in dead."""
    if dead:
        return [0x02 | condition << 3, mask, dead]
    return [0x00, mask]


def dead_each(mask, dead, conditions):
    """As ready, with each dead entry's own condition, in list order."""
    return [0x22, mask, dead, sum(c << (2 * i) for i, c in enumerate(conditions))]


def ts(value):
    if value < 32:
        return [value]
    if value in BOUNDARY:
        return [0x20 | BOUNDARY.index(value)]
    return [0x80] + list(struct.pack('<Q', value))


def code(index, other_domain=False):
    """A fetch failing with another code: 1, 5, 12, 14, -13, 269, 0, INT_MAX."""
    return [0xC0 | index | (0x08 if other_domain else 0)]


def frames(*stamps):
    return [b for s in stamps for b in ts(s)]


SEEDS = {
    'empty-list': header(0),
    'aligned-three': header(3) + fds(3) + [ALL] + frames(5, 5, 5),
    # 100, 200, 150: the first and third go back, then 133 and 183, then both reach 200.
    'lagging-streams-catch-up': header(3) + fds(3) + [ALL] + frames(100, 200, 150) + [GIVE_BACK_OK] * 2 +
    [ALL] + frames(133, 183) + [GIVE_BACK_OK] * 2 + [ALL] + frames(200, 200),
    # A later 233 sends back the 200s that survived the first prune.
    'later-frame-sends-back-survivors': header(3, descending=True) + fds(3) + [ALL] + frames(200, 100, 200) +
    [GIVE_BACK_OK] + ready(0b010) + frames(233) + [GIVE_BACK_OK] * 2 + [ALL] + frames(233, 233),
    'unsigned-comparison': header(3) + fds(3) + [ALL] + frames(2**63, TOP, 5) + [GIVE_BACK_OK] * 2 +
    [ALL] + frames(TOP, TOP),
    'no-buffer-retried': header(2) + fds(2) + [ALL] + frames(5) + [NO_BUFFER] + [ALL] + frames(5),
    'no-buffer-other-domain': header(2) + fds(2) + [ALL] + [NO_BUFFER_OTHER_DOMAIN] + frames(7) + [ALL] + frames(7),
    'time-outs-and-eagain': header(2) + fds(2) + [TIMEOUT, EAGAIN, TIMEOUT] + ready(0b01) + frames(9) +
    [TIMEOUT] + ready(0b10) + frames(9),
    'interrupted-wait': header(3) + fds(3) + ready(0b001) + frames(5) + [EINTR],
    'other-wait-failures': header(1) + fds(1) + [EINVAL],
    'wait-out-of-memory': header(2) + fds(2) + ready(0b10) + frames(3) + [ENOMEM],
    'fetch-fails': header(3) + fds(3) + [ALL] + frames(5) + code(1),
    'fetch-fails-minus-13': header(2) + fds(2) + [ALL] + frames(5) + code(4, other_domain=True),
    'fetch-fails-269': header(2) + fds(2) + [ALL] + code(5),
    'fetch-fails-silently': header(2) + fds(2) + [ALL] + frames(4) + [SILENT_FAILURE],
    'descriptor-fails': header(3) + [FD_OK, 0xFE],
    'descriptor-fails-silently': header(2) + [0xFF],
    'hang-up': header(3) + fds(3) + ready(0b101, dead=0b010) + frames(5, 5),
    'invalid-descriptor-while-held': header(2) + fds(2) + ready(0b01) + frames(8) + ready(0b10, dead=0b01, condition=2),
    # Stream 0 in error and stream 1 hung up in one wait: stream 0's is the report.
    'dead-each-its-own': header(3) + fds(3) + dead_each(0b100, 0b011, [1, 0]) + frames(5),
    'ready-and-hung-up': header(2) + fds(2) + ready(0b11, dead=0b11) + frames(6, 6),
    'give-back-fails-in-prune': header(2) + fds(2) + [ALL] + frames(1, 2) + [GIVE_BACK_FAILS] + [ALL] + frames(2),
    # 1024 is older than 1025, though both share every bit above the tenth.
    'stamps-one-apart': header(2) + fds(2) + [ALL] + frames(1024, 1025) + [GIVE_BACK_OK] + [ALL] + frames(1025),
    'relative-stamps-wrap': header(2) + fds(2) + [ALL] + frames(TOP) + [0x45] + [GIVE_BACK_OK] + [ALL] + [0x60],
    # The run loop's view: one cycle after another on the same streams.
    'cycle-after-cycle': header(2, descending=True) + fds(2) + [ALL] + frames(1, 1) + fds(2) + [ALL] +
    frames(2, 3) + [GIVE_BACK_OK] + [ALL] + frames(3) + fds(2) + [ALL] + frames(TOP, TOP) + fds(2) + [TIMEOUT] +
    [ALL] + frames(4, 4),
    'lagging-streams-in-another-order': header(3, order=3) + fds(3) + [ALL] + frames(100, 200, 150) +
    [GIVE_BACK_OK] * 2 + [ALL] + frames(200, 200),
    # The give-back on the way out sets errno: the report keeps the wait's EINTR.
    'errno-changed-after-failed-wait': header(2) + fds(2) + ready(0b01) + frames(5) + [EINTR | SETS_EAGAIN],
    # A wait that reports input and leaves errno EAGAIN: the frames are still taken.
    'errno-eagain-after-good-wait': header(2) + fds(2) + [ALL | SETS_EAGAIN] + frames(3, 3),
    'wait-bad-address': header(2) + fds(2) + ready(0b10) + frames(3) + [EFAULT],
    'four-streams-mixed': header(4) + fds(4) + ready(0b0101) + frames(10, 20) + ready(0b1011) + frames(20) +
    [NO_BUFFER] + [TIMEOUT] + [ALL] + frames(20) + [GIVE_BACK_OK] + [ALL] + frames(20),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus')
    os.makedirs(folder, exist_ok=True)
    for name, tape in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(bytes(tape))


if __name__ == '__main__':
    main()
