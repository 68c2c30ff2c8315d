// Pieces shared by the tests that drive the harness program from outside:
// the program as a child process, and a raw HTTP client on loopback that
// reads streamed answers as they arrive.
//
//   harness::Child child;
//   child.Start({"--listen", "127.0.0.1:0"}, store, {"GORVANE_BASE_URL=" + url});
//   int port = std::stoi(child.ReadLine(std::chrono::seconds(30)));
//   std::string answer = harness::Exchange(port, "GET /api/health HTTP/1.1\r\n" + host);
#ifndef VARNOC_DESKTOP_HARNESS_HARNESS_TESTING_H_
#define VARNOC_DESKTOP_HARNESS_HARNESS_TESTING_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace harness {

// The harness program built beside the test binary.
std::string HarnessPath();

// The harness as a child process, with its standard output on a pipe. The
// destructor kills it when it still runs.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the harness with `args` and the test's environment, in which
  // GORVANE_STORE is `store` and the `env` entries ("NAME=value") replace
  // those variables.
  bool Start(const std::vector<std::string>& args, const std::string& store,
             const std::vector<std::string>& env = {});
  // The next line of standard output; "" on time-out or end of output.
  std::string ReadLine(std::chrono::milliseconds timeout);
  // Sends SIGTERM and gives the exit status (-1 when it did not end).
  int Terminate();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A connected socket to 127.0.0.1:port, or -1.
int Connect(int port);
bool SendAll(int fd, const std::string& text);
// Reads until `stop` appears in what was read, the peer closes, or time runs
// out.
std::string ReadUntil(int fd, const std::string& stop, std::chrono::milliseconds timeout);
// Reads into `buffer` until `stop` appears in it (counting what it already
// held), the peer closes, or time runs out. True when `stop` was found.
bool ReadInto(int fd, std::string* buffer, const std::string& stop,
              std::chrono::milliseconds timeout);
// One request with "Connection: close"; the whole answer as read, up to
// the server's close or two minutes (a streamed turn on a busy machine
// takes far longer than on a quiet one).
std::string Exchange(int port, const std::string& head, const std::string& body = "");

// The body of a whole HTTP/1.1 answer with "Transfer-Encoding: chunked",
// decoded; false when the chunks are malformed or the last one is missing.
bool DecodeChunked(const std::string& answer, std::string* body);

// One server-sent event: its name ("message" when none) and data.
struct Frame {
  std::string event;
  std::string data;
};
// The frames of an event-stream body; false when the body does not end with
// a whole frame or holds a line that is not "event:" or "data:".
bool ParseFrames(const std::string& body, std::vector<Frame>* frames);

}  // namespace harness

#endif  // VARNOC_DESKTOP_HARNESS_HARNESS_TESTING_H_
