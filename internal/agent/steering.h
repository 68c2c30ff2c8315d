// SteeringQueue: the user's directions on their way into a running turn.
//
// Request tasks call Add while the turn runs; the turn's task takes the
// waiting directions with Drain at each boundary and closes the queue when
// the turn ends. Once closed, a queue never opens again and Add fails, so a
// sender learns at once that its direction will not be recorded.
//
// Every operation holds the queue's lock for its whole length and does
// nothing else under it. Safe to use from any number of threads.
#ifndef VARNOC_INTERNAL_AGENT_STEERING_H_
#define VARNOC_INTERNAL_AGENT_STEERING_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

class SteeringQueue {
 public:
  // An empty, open queue.
  SteeringQueue() = default;

  SteeringQueue(const SteeringQueue&) = delete;
  SteeringQueue& operator=(const SteeringQueue&) = delete;

  // Queues `text` trimmed of white space at both ends. False when nothing is
  // left after trimming or the queue is closed.
  bool Add(std::string_view text);

  // Every waiting direction in arrival order; the queue is left empty and
  // keeps its open or closed state.
  std::vector<std::string> Drain();

  // Closes the queue when no direction waits and gives true; when one waits,
  // gives false and leaves the queue as it was.
  bool CloseIfEmpty();

  // Closes the queue. Directions still waiting stay in it (Drain still gives
  // them), but Add fails from now on.
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
  bool closed_ = false;
};

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_STEERING_H_
