// The events both store benchmarks write and load.
#ifndef VARNOC_BENCH_SESSION_EVENTS_H_
#define VARNOC_BENCH_SESSION_EVENTS_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/session/log.h"

namespace bench {

// A conversation-like run of events: a user prompt, a reply calling a tool,
// the tool's result, repeated.
inline std::vector<session::Event> MakeEvents(int n) {
  session::Log log;
  std::vector<session::Event> events;
  // n must not be negative: reserve would take it as a huge unsigned size and throw. Zero gives an
  // empty vector.
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    // The lambda lets a switch initialise e, and its spelled-out return type gives every branch
    // the same Result.
    platform::Result<session::Event> e = [&]() -> platform::Result<session::Event> {
      // The remainder picks the role, so i = 3, 4, 5 gives a prompt, call_4 and the result for
      // call_4. An n that is no multiple of 3 stops mid-cycle: n = 5 ends on call_4 without its
      // result.
      switch (i % 3) {
        case 0:
          return log.Append(
              session::kUserMessage,
              session::Message{"user",
                               {session::Text("please look at file number " + std::to_string(i) +
                                              " and tell me what it does")},
                               "user"},
              session::AppendOp());
        case 1:
          return log.Append(session::kAssistantMessage,
                            session::Message{"assistant",
                                             {session::Text("Reading it."),
                                              session::ToolCall("call_" + std::to_string(i), "read",
                                                                "{\"path\":\"src/file" +
                                                                    std::to_string(i) + ".cc\"}")},
                                             ""},
                            session::AppendOp());
        // The result names the previous index because its call was appended one step earlier; the
        // two ids must stay equal to pair up.
        default:
          return log.Append(session::kToolResult,
                            session::Message{"tool",
                                             {session::ToolResult("call_" + std::to_string(i - 1),
                                                                  std::string(300, 'x'), false)},
                                             "tool:read"},
                            session::AppendOp());
      }
    }();
    // Aborting ends the benchmark at once, so a refused append can't leave a shorter run to be
    // measured.
    if (!e.ok()) std::abort();
    events.push_back(*e);
  }
  return events;
}

}  // namespace bench

#endif  // VARNOC_BENCH_SESSION_EVENTS_H_
