// links: store
//
// Appending events to a session log one Append each (open, lock, tail check,
// one write, fsync, close) against a plain loop that writes and fsyncs the
// same bytes on one open file, the two in turns in one run. Prints each
// round and the ratio line (see bench/ratio.h).
//
//   bench_store_append [ROUNDS [EVENTS]]    defaults: 9 rounds of 500 events
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "bench/session_events.h"
#include "internal/session/encoding.h"
#include "internal/session/log.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace {

using bench::MakeEvents;

void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_store_append: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Options meant for the other benchmark programs (--benchmark_...) are
  // passed over.
  std::vector<const char*> numbers;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') numbers.push_back(argv[i]);
  }
  const int rounds = numbers.size() > 0 ? std::atoi(numbers[0]) : 9;
  const int count = numbers.size() > 1 ? std::atoi(numbers[1]) : 500;
  if (rounds < 1 || count < 1) Fail("usage: bench_store_append [ROUNDS [EVENTS]]");
  const std::vector<session::Event> events = MakeEvents(count);
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (const session::Event& e : events) {
    lines.push_back(session::EncodeEvent(e) + "\n");
    bytes += lines.back().size();
  }
  std::printf("appending %d events (%zu bytes), %d rounds\n", count, bytes, rounds);

  platform::Result<std::string> dir = platform::MakeTempDir("bench-append-");
  if (!dir.ok()) Fail(dir.error().text());
  platform::Result<store::Store> opened = store::Store::Open(*dir + "/root");
  if (!opened.ok()) Fail(opened.error().text());
  platform::Result<store::Project> project = opened->Project(*dir + "/work");
  if (!project.ok()) Fail(project.error().text());
  const std::string plain = *dir + "/plain.jsonl";

  // Each side starts every round on a missing file.
  auto prepare = [&](bool ours) {
    if (ours) {
      (void)platform::RemoveAll(project->SessionPath("bench"));
    } else {
      ::unlink(plain.c_str());
    }
  };
  auto store_side = [&] {
    for (const session::Event& e : events) {
      platform::Status s = project->Append("bench", e);
      if (!s.ok()) Fail(s.error().text());
    }
  };
  auto plain_side = [&] {
    int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) Fail("open " + plain);
    for (const std::string& line : lines) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fsync(fd) != 0) {
        Fail("write " + plain);
      }
    }
    ::close(fd);
  };
  std::vector<double> ratios = bench::Interleaved(rounds, store_side, plain_side, prepare);
  // The store wrote what the plain loop wrote.
  platform::Result<std::string> stored = platform::ReadFile(project->SessionPath("bench"));
  platform::Result<std::string> written = platform::ReadFile(plain);
  if (!stored.ok() || !written.ok()) Fail("the logs of the last round cannot be read");
  std::printf("bytes written per round: store %zu, plain loop %zu\n", stored->size(),
              written->size());
  (void)platform::RemoveAll(*dir);
  bench::PrintRatio("store append " + std::to_string(count) + " events vs write+fsync loop", ratios,
                    "report only");
  return 0;
}
