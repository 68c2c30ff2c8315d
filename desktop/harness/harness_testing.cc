/*
 * Starts the harness program with its standard output on a pipe, and speaks HTTP to it over
 * loopback sockets. Start must succeed before ReadLine and Terminate are of use, and both waits
 * for input use poll with a fixed deadline. Exchange combines Connect, SendAll and ReadUntil into
 * one whole request, while a caller that follows a live stream uses those pieces with ReadInto. A
 * stored chunked answer can go through DecodeChunked and then ParseFrames to become events.
 */
#include "desktop/harness/harness_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace harness {

using std::chrono::milliseconds;

std::string HarnessPath() {
  // Without the variable, the program is looked for in the current directory.
  const char* dir = std::getenv("VARNOC_TEST_BINARY_DIR");
  return std::string(dir == nullptr ? "." : dir) + "/harness";
}

bool Child::Start(const std::vector<std::string>& args, const std::string& store,
                  const std::vector<std::string>& env) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 makes as descriptor 1
  // does not inherit the flag, so it stays open as standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> argv_text = {HarnessPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, so that vector must not change until posix_spawn returns.
  // The same holds for envp and env_text.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> replaced = env;
  replaced.push_back("GORVANE_STORE=" + store);
  std::vector<std::string> env_text;
  for (std::string& e : platform::CurrentEnvironment()) {
    bool kept = true;
    for (const std::string& r : replaced) {
      // Compares names up to and including "=". For "GORVANE_STORE=/a" that is 14 characters, so
      // "GORVANE_STORE_X=1" differs at the last of them and is kept.
      if (e.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0) kept = false;
    }
    if (kept) env_text.push_back(std::move(e));
  }
  env_text.insert(env_text.end(), replaced.begin(), replaced.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reading would never see end of output after the child
  // exits.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

Child::~Child() {
  // The test for a positive pid matters: kill with -1 would signal every process the user may
  // signal. waitpid then reaps the child so no zombie stays.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Child::ReadLine(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks in the buffer before reading, because one read may bring several lines. With
    // "4000\nrun" held, the call returns "4000" and leaves "run" for later; a partial line also
    // survives a time-out.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed each round, so output that trickles in cannot stretch the total wait.
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[512];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

int Child::Terminate() {
  kill(pid_, SIGTERM);
  int status = 0;
  // Polls up to 1000 times with 10 ms between, about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system, so it is forgotten here. After a
      // time-out it is kept, and the destructor kills the process.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  return -1;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test. A partial send counts as failure.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string ReadUntil(int fd, const std::string& stop, milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // An empty `stop` disables the search, so reading goes on until close or time-out. The result
  // may run past `stop`, since whole reads are appended.
  while (stop.empty() || got.find(stop) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

bool ReadInto(int fd, std::string* buffer, const std::string& stop, milliseconds timeout) {
  if (buffer->find(stop) == std::string::npos) *buffer += ReadUntil(fd, stop, timeout);
  return buffer->find(stop) != std::string::npos;
}

std::string Exchange(int port, const std::string& head, const std::string& body) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string request = head + "Connection: close\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  SendAll(fd, request);
  std::string answer = ReadUntil(fd, "", std::chrono::seconds(120));
  close(fd);
  return answer;
}

// Example: "5\r\nhello\r\n0\r\n\r\n" after the headers gives "hello". Sizes are hexadecimal, so
// "1a" announces 26 bytes.
bool DecodeChunked(const std::string& answer, std::string* body) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return false;
  at += 4;
  body->clear();
  while (true) {
    size_t line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    char* end = nullptr;
    unsigned long size = std::strtoul(answer.c_str() + at, &end, 16);
    if (end == answer.c_str() + at) return false;
    at = line_end + 2;
    // The zero-size chunk ends the body and must be followed directly by a blank line.
    if (size == 0) return answer.compare(at, 2, "\r\n") == 0;
    if (answer.size() < at + size + 2 || answer.compare(at + size, 2, "\r\n") != 0) return false;
    body->append(answer, at, size);
    at += size + 2;
  }
}

// A blank line completes a frame: "event: done\ndata: {}\n\n" yields one with event "done" and
// data "{}".
bool ParseFrames(const std::string& body, std::vector<Frame>* frames) {
  frames->clear();
  Frame frame;
  bool open = false;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    if (nl == std::string::npos) return false;
    std::string line = body.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) {
      if (!open) return false;
      if (frame.event.empty()) frame.event = "message";
      frames->push_back(frame);
      frame = Frame();
      open = false;
    } else if (line.starts_with(":")) {
      // a comment (keep-alive)
    } else if (line.starts_with("event: ")) {
      frame.event = line.substr(7);
      open = true;
    } else if (line.starts_with("data: ")) {
      frame.data += line.substr(6);
      open = true;
    } else {
      return false;
    }
  }
  // A frame still open here lacks its closing blank line, so the body was cut off.
  return !open;
}

}  // namespace harness
