// The scenario most end-to-end and recorder tests run: three sets, the
// second one after a frame that the cycle gives back, then idle streams.
#pragma once

// Call by call (counts per operation, 1-based):
//   set-up     channel_get 1, get_resolutions 1, then stream_new k and
//              stream_start k for stream k = 1..3
//   cycle 1    get_fd 1-3, get_buffer 1-3 (all at 100); line 1 gives back
//              with buffer_unref 1-3
//   cycle 2    get_fd 4-6, get_buffer 4-6 (200 150 200); the cycle gives the
//              150 back with buffer_unref 4 and waits on stream 1 again, which
//              delivers its 200 with get_buffer 7; line 2 gives back with 5-7
//   cycle 3    get_fd 7-9, get_buffer 8-10 (all at 300); line 3: unref 8-10
//   cycle 4    waits on idle streams until SIGINT.
// Within a cycle each fetch takes buffer_get_frame and frame_get_timestamp
// once, each prune pass reads every held frame's timestamp again, and each
// line reads each timestamp once more as it prints: frame_get_timestamp 1-9
// for cycle 1 and line 1, 10-22 for cycle 2 and line 2.
inline const char *const three_sets =
    "mode scripted\n"
    "stream 0 100 200 300 idle\n"
    "stream 1 100 150 200 300 idle\n"
    "stream 2 100 200 300 idle\n";

inline const char *const three_sets_lines = "100 100 100 \n200 200 200 \n300 300 300 \n";

inline const char *const interrupted_wait = "quorlin: : Interrupted system call\n";
