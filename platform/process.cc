#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/output_drain.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

namespace {

// Collects output, keeping either all of it or its head and tail.
class OutputBuffer {
 public:
  OutputBuffer(size_t keep_head, size_t keep_tail)
      : bounded_(keep_head > 0 || keep_tail > 0), keep_head_(keep_head), keep_tail_(keep_tail) {}

  void Append(const char* data, size_t n) {
    total_ += n;
    if (!bounded_) {
      head_.append(data, n);
      return;
    }
    if (head_.size() < keep_head_) {
      size_t take = std::min(n, keep_head_ - head_.size());
      head_.append(data, take);
      data += take;
      n -= take;
    }
    tail_.append(data, n);
    if (tail_.size() > 2 * keep_tail_ + 65536) tail_.erase(0, tail_.size() - keep_tail_);
  }

  void Finish(ProcessOutcome* out) {
    if (bounded_ && total_ > keep_head_ + keep_tail_) {
      out->dropped = total_ - keep_head_ - keep_tail_;
      tail_.erase(0, tail_.size() - keep_tail_);
    }
    out->output = std::move(head_);
    out->output += tail_;
  }

 private:
  bool bounded_;
  size_t keep_head_;
  size_t keep_tail_;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;
};

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Tests, without reaping, whether the child has ended.
bool HasEnded(pid_t pid, ProcessOutcome* out) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // someone else reaped it; nothing more to learn
  }
  if (info.si_pid != pid) return false;
  if (info.si_code == CLD_EXITED) {
    out->exit_code = info.si_status;
  } else {
    out->signal = info.si_status;
    out->exit_code = 128 + info.si_status;
  }
  return true;
}

// Owns the resources of one run and releases them on every path.
struct RunFds {
  int out_read = -1;
  int wake = -1;
  int pidfd = -1;
  ~RunFds() {
    if (out_read >= 0) ::close(out_read);
    if (wake >= 0) ::close(wake);
    if (pidfd >= 0) ::close(pidfd);
  }
};

Result<pid_t> Spawn(const ProcessSpec& spec, int out_write) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write, 1);
  posix_spawn_file_actions_adddup2(&actions, out_write, 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  // A descriptor some library opened without close-on-exec would otherwise
  // leak into the child and into anything it leaves running, which would
  // then hold our locks, pipes and sockets.
  // The descriptors to pass on: copies above every target number first, so
  // that no dup2 overwrites a source still to come.
  const int first_free = 3 + static_cast<int>(spec.inherit_fds.size());
  std::vector<int> passed;
  for (int fd : spec.inherit_fds) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) {
      const int err = errno;
      for (int c : passed) ::close(c);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return PathError("start", spec.program, err);
    }
    passed.push_back(copy);
  }
  for (size_t i = 0; i < passed.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, passed[i], 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  // Own process group; no blocked signals; every signal at its default, so
  // that a SIGPIPE we ignore is not ignored by the child as well.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int c : passed) ::close(c);
  if (rc != 0) return PathError("start", spec.program, rc);
  return pid;
}

}  // namespace

bool HoldsNul(const ProcessSpec& spec) {
  auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  return has(spec.program) || has(spec.dir) ||
         std::any_of(spec.args.begin(), spec.args.end(), has) ||
         std::any_of(spec.env.begin(), spec.env.end(), has);
}

Result<ProcessOutcome> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (HoldsNul(spec)) return PathError("start", spec.program, EINVAL);
  if (!spec.dir.empty()) {
    // Tell a missing folder from a missing program.
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return PathError("chdir", spec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", spec.dir, ENOTDIR);
  }
  RunFds fds;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoError("start: pipe", errno);
  fds.out_read = out[0];
  Result<pid_t> spawned = Spawn(spec, out[1]);
  ::close(out[1]);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;

  ::fcntl(fds.out_read, F_SETFL, ::fcntl(fds.out_read, F_GETFL) | O_NONBLOCK);
  fds.pidfd = OpenPidFd(pid);
  fds.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake = fds.wake;
  uint64_t callback = ctx.OnDone([wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });

  ProcessOutcome outcome;
  OutputBuffer buffer(spec.keep_head, spec.keep_tail);
  bool pipe_open = true;
  bool ended = false;
  bool context_seen = false;
  Clock::time_point grace_end;
  char chunk[65536];

  for (;;) {
    if (!ended && HasEnded(pid, &outcome)) {
      ended = true;
      grace_end = Clock::now() + spec.output_grace;
    }
    if (ended && !pipe_open) break;
    if (!context_seen && (ctx.Done() || wake < 0)) {
      // Also taken when no eventfd could be made: then the context is polled.
      if (ctx.Done()) {
        context_seen = true;
        // The leader is not reaped yet, so its group id cannot have been
        // reused: the kill reaches only our children.
        ::kill(-pid, SIGKILL);
        if (!ended) outcome.killed = true;
      }
    }

    int timeout_ms = -1;
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count()) + 1;
    } else if (fds.pidfd < 0 || wake < 0) {
      timeout_ms = 10;
    }

    pollfd pfds[3];
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {fds.out_read, POLLIN, 0};
    if (!ended && fds.pidfd >= 0) pfds[n++] = {fds.pidfd, POLLIN, 0};
    if (!context_seen && wake >= 0) pfds[n++] = {wake, POLLIN, 0};
    int rc = ::poll(pfds, n, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      ::usleep(1000);  // should not happen; avoid a busy loop
      continue;
    }
    if (!pipe_open) continue;
    for (;;) {
      ssize_t got = ::read(fds.out_read, chunk, sizeof chunk);
      if (got > 0) {
        buffer.Append(chunk, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) pipe_open = false;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) pipe_open = false;
      break;
    }
  }

  ctx.RemoveCallback(callback);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // What the command left running keeps the output it inherited.
  if (pipe_open) {
    DrainOutput(fds.out_read);
    fds.out_read = -1;
  }
  buffer.Finish(&outcome);
  return outcome;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string FindOnPath(std::string_view name, const std::vector<std::string>& environment) {
  std::string path;
  for (const std::string& entry : environment) {
    if (StartsWith(entry, "PATH=")) {
      path = entry.substr(5);
      break;
    }
  }
  for (const std::string& dir : Split(path, ":")) {
    // An empty or relative element would find a program of the working
    // folder, which may be a project's.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = JoinPath(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace platform
