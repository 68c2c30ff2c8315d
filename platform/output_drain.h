// What a command leaves running keeps the output it inherited. Once the
// command's result is taken, the read end of its output is handed here and
// read and dropped until every writer has gone; a closed pipe instead would
// kill a background server at its next write (its banner, a request log)
// with SIGPIPE.
//
// One thread for the whole program, started at the first hand-over. It
// holds at most kMaxDrainedOutputs descriptors (beyond that the oldest is
// closed) and reads at most kDrainBytesPerSecond from each, so that a writer
// that never stops waits on its full pipe instead of keeping this thread
// busy. A writer ends as it would have otherwise: with its sandbox, Stop or
// the program.
#ifndef VARNOC_PLATFORM_OUTPUT_DRAIN_H_
#define VARNOC_PLATFORM_OUTPUT_DRAIN_H_

#include <cstddef>

namespace platform {

inline constexpr size_t kMaxDrainedOutputs = 256;
inline constexpr size_t kDrainBytesPerSecond = 1 << 20;

// Takes `fd` (the read end of a command's output) and drains it until its
// end. Does nothing for a negative `fd`.
void DrainOutput(int fd);

// How many descriptors are being drained now (for tests).
size_t DrainedOutputs();

}  // namespace platform

#endif  // VARNOC_PLATFORM_OUTPUT_DRAIN_H_
