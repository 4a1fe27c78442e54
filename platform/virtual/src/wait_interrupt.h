// SIGINT for a wait of the caller, sent from a thread of the camera's own.
#pragma once

namespace vcam {

// Starts sending SIGINT to the calling thread, once a millisecond while that
// thread sleeps, until end_interrupting: a wait it enters ends with EINTR,
// however the threads are scheduled. False when the camera's thread cannot be
// made.
bool begin_interrupting_this_thread();

// No SIGINT is sent once this returns. Cheap when nothing is being interrupted.
void end_interrupting();

// At exit: ends the camera's thread, if it was made.
void stop_interrupter();

}  // namespace vcam
