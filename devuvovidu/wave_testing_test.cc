// The wave tests' gateway fixture: its destruction waits for the answers
// it is still giving.
#include "devuvovidu/wave_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devuvovidu/run_approved.h"
#include "platform/context.h"

namespace devuvovidu {
namespace {

// A Stop abandons the worker's request while its answer is still held up;
// the fixture then goes out of scope. Each answer reads the scripts after
// its delay, which must still be there.
TEST(WaveGatewayTest, OutlivesTheAnswersOfRequestsAStopAbandoned) {
  WaveProject p({{"a", ImplementationTask("a")}});
  auto [ctx, stop] = platform::Context::WithCancel(platform::Context());
  {
    WaveGateway g(p.store());
    g.Script("a", WritingWorker("b.txt", "a\n"));
    g.Delay(std::chrono::milliseconds(1500));
    std::thread stopper([&, stop = stop] {
      EXPECT_TRUE(g.gateway().WaitForRequests(1, std::chrono::minutes(2)));
      stop();
    });
    ApprovedRun r = g.runtime().RunApproved(ctx);
    stopper.join();
    EXPECT_TRUE(r.error) << r.text;
    EXPECT_EQ(g.gateway().RequestCount(), 1u);
  }
  const State state = p.Stored();
  ASSERT_EQ(state.runs.count("a"), 1u);
  EXPECT_NE(state.runs.at("a").status, "passed");
}

}  // namespace
}  // namespace devuvovidu
