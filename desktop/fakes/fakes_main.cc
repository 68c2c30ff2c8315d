// The fakes of the browser tests: a fake model gateway and a fake account
// service on 127.0.0.1, scripted through a control endpoint (control.h).
//
//   fakes
//
// Its first line on standard output is one JSON object with the three
// addresses: {"auth":"http://127.0.0.1:P","control":"http://127.0.0.1:Q",
// "gateway":"http://127.0.0.1:R"}. SIGTERM or SIGINT ends it with status 0;
// an argument ends it with status 2, a failure to start with status 1.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "desktop/fakes/control.h"
#include "platform/json.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "fakes: unknown argument %s\nusage: fakes\n", argv[1]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakes::Fakes fakes;
  fakes::ControlServer control(&fakes);
  platform::Result<int> port = control.Bind(0);
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  platform::JsonWriter w;
  w.BeginObject()
      .Key("auth")
      .String(fakes.account_service().url())
      .Key("control")
      .String("http://127.0.0.1:" + std::to_string(*port))
      .Key("gateway")
      .String(fakes.gateway().url())
      .EndObject();
  std::printf("%s\n", w.str().c_str());
  std::fflush(stdout);

  std::thread serving([&control] { control.Run(); });
  int received = 0;
  sigwait(&stop_signals, &received);
  control.Stop();
  serving.join();
  return 0;
}
