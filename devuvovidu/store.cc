#include "devuvovidu/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {

using platform::Error;
using platform::Result;
using Clock = std::chrono::system_clock;

const Error& ErrTeamBusy() {
  static const Error* e =
      new Error(Error::New("another team operation is active; retry when it finishes"));
  return *e;
}

const Error& ErrLeaseTakenOver() {
  static const Error* e =
      new Error(Error::New("team lease was taken over by another operation; nothing was saved"));
  return *e;
}

Result<std::shared_ptr<Store>> NewStore(std::string_view folder, ApprovalKey key,
                                        StoreOptions options) {
  std::string absolute(folder);
  if (absolute.empty() || absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return platform::ErrnoError("getcwd", errno);
    absolute = platform::JoinPath(cwd, absolute);
  }
  char resolved[PATH_MAX];
  if (::realpath(absolute.c_str(), resolved) == nullptr) {
    return platform::PathError("lstat", absolute, errno);
  }
  return std::make_shared<Store>(resolved, std::move(key), std::move(options));
}

void MarkInterrupted(State& state) {
  for (auto& [id, run] : state.runs) {
    if (run.status == "running" || run.status == "checking") {
      run.status = "interrupted";
      run.output = std::string(kInterruptedOutput);
    }
  }
}

Store::Store(std::string root, ApprovalKey key, StoreOptions options)
    : root_(std::move(root)), key_(std::move(key)), options_(std::move(options)) {}

Clock::time_point Store::Now() const { return options_.now ? options_.now() : Clock::now(); }

Result<std::string> Store::Path(std::string_view name) const {
  std::string rel = std::string(kTeamFolder);
  if (!name.empty()) rel = platform::JoinPath(rel, name);
  return SafePath(root_, CleanPath(rel));
}

Result<State> Store::Load() const {
  Result<std::string> path = Path("state.json");
  if (!path.ok()) return path.error();
  Result<std::string> bytes = platform::ReadFile(*path);
  if (!bytes.ok()) {
    if (platform::IsNotExist(bytes.error())) return State{};
    return bytes.error();
  }
  Result<State> state = DecodeState(*bytes);
  if (state.ok()) KeepSealed(*state, key_, root_);
  return state;
}

platform::Status Store::Persist(const State& state) const {
  Result<std::string> path = Path("state.json");
  if (!path.ok()) return path.error();
  if (platform::Status held = HoldsLease(); !held.ok()) return held;
  // The execution record is sealed as it is written, so that every change
  // of it (a merge, verified files, a release) keeps it trusted.
  State sealed = state;
  SealExecution(sealed, key_, root_);
  return platform::WriteFileAtomic(*path, EncodeState(sealed), 0600, ".state-*.tmp");
}

platform::Status Store::HoldsLease() const {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    token = hold_token_;
  }
  if (token.empty()) return platform::OkStatus();  // not inside Locked: nothing to check
  Result<std::string> team = Path("");
  if (!team.ok()) return team.error();
  Result<std::string> holder = platform::ReadFile(platform::JoinPath(*team, ".lock/holder"));
  if (!holder.ok() || *holder != token) return ErrLeaseTakenOver();
  return platform::OkStatus();
}

namespace {

Result<Clock::time_point> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return platform::PathError("stat", path, errno);
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

void SetTimes(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  if (times[0].tv_nsec < 0) {
    times[0].tv_nsec += 1000000000;
    times[0].tv_sec -= 1;
  }
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);  // a failed touch only ages the lease
}

// Git ignores everything below ".quarnel" through a ".gitignore" of its
// own, as build tools do for their output folders, so that the user's
// "git add -A" leaves the team's snapshot, trees and logs out. Written once,
// exclusively: an existing file (the user's own, or a link) stays as it is.
platform::Status KeepTeamFolderOutOfGit(const std::string& root) {
  Result<std::string> path = SafePath(root, ".quarnel/.gitignore");
  if (!path.ok()) return platform::OkStatus();  // a link out of the folder: not ours to write
  platform::Status made = WriteNewFile(*path, "*\n", 0644);
  if (!made.ok() && platform::IsExist(made.error())) return platform::OkStatus();
  return made;
}

platform::Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return platform::PathError("mkdir", path, errno);
  return platform::OkStatus();
}

// True while the lease folder's holder file names `token`.
bool HolderIs(const std::string& lease, const std::string& token) {
  Result<std::string> holder = platform::ReadFile(platform::JoinPath(lease, kHolderFile));
  return holder.ok() && *holder == token;
}

// Renews the lease folder's times until stopped, or until another operation
// has taken the lease over: then the folder is no longer ours to renew.
class Toucher {
 public:
  Toucher(std::string lease, std::string token, std::chrono::milliseconds every,
          std::function<Clock::time_point()> now)
      : lease_(std::move(lease)), token_(std::move(token)), every_(every), now_(std::move(now)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Toucher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, every_, [this] { return stop_; })) {
      if (!HolderIs(lease_, token_)) return;
      SetTimes(lease_, now_());
    }
  }

  std::string lease_;
  std::string token_;
  std::chrono::milliseconds every_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

platform::Status Store::TakeLease(const std::string& lease) {
  if (::mkdir(lease.c_str(), 0700) == 0) return platform::OkStatus();
  if (errno != EEXIST) return platform::PathError("mkdir", lease, errno);
  Result<Clock::time_point> touched = ModTime(lease);
  if (!touched.ok()) return touched.error();
  if (Now() - *touched < kLeaseStaleAfter) return ErrTeamBusy();
  return TakeOverStaleLease(lease);
}

platform::Status Store::TakeOverStaleLease(const std::string& lease) {
  const std::string marker = lease + ".recovery";
  platform::Status made = MakeDir(marker);
  if (!made.ok() && platform::IsExist(made.error())) {
    // A marker as old as a stale lease was left by a process that died while
    // taking over. Move it aside first, so that the removal can only hit the
    // old marker and never one that another process has just made.
    Result<Clock::time_point> marked = ModTime(marker);
    if (marked.ok() && Now() - *marked >= kLeaseStaleAfter) {
      const std::string aside = marker + ".stale-" + platform::HexEncode(platform::RandomBytes(6));
      if (::rename(marker.c_str(), aside.c_str()) == 0) {
        Result<Clock::time_point> moved = ModTime(aside);
        if (moved.ok() && Now() - *moved >= kLeaseStaleAfter) {
          (void)platform::RemoveAll(aside);
          made = MakeDir(marker);
        } else {
          // Another process renewed it in between: give it back.
          ::rename(aside.c_str(), marker.c_str());
        }
      }
    }
  }
  if (!made.ok()) {
    return platform::Wrapf(made.error(), "another operation is recovering the lease");
  }
  SetTimes(marker, Now());
  platform::Status out = [&]() -> platform::Status {
    Result<Clock::time_point> touched = ModTime(lease);
    if (!touched.ok()) return touched.error();
    if (Now() - *touched < kLeaseStaleAfter) {
      return Error::New("another operation recovered the lease");
    }
    if (platform::Status s = platform::RemoveAll(lease); !s.ok()) return s;
    return MakeDir(lease);
  }();
  (void)platform::RemoveAll(marker);
  return out;
}

platform::Status Store::Locked(const std::function<platform::Status(State&)>& operation) {
  std::lock_guard<std::mutex> hold(mu_);
  Result<std::string> team = Path("");
  if (!team.ok()) return team.error();
  const bool new_team_folder = !platform::FileExists(*team);
  if (platform::Status s = platform::MakeDirs(*team, 0700); !s.ok()) return s;
  if (new_team_folder) {
    if (platform::Status s = KeepTeamFolderOutOfGit(root_); !s.ok()) return s;
  }
  const std::string lease = platform::JoinPath(*team, ".lock");
  if (platform::Status s = TakeLease(lease); !s.ok()) return s;
  // The holder token tells this hold from one that took the lease over
  // after this one was thought dead: only the owner saves, renews and
  // removes it.
  const std::string token = platform::HexEncode(platform::RandomBytes(16));
  if (platform::Status s = platform::WriteFile(platform::JoinPath(lease, kHolderFile), token, 0600);
      !s.ok()) {
    (void)platform::RemoveAll(lease);
    return s;
  }
  SetTimes(lease, Now());
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    hold_token_ = token;
  }
  platform::Status result;
  {
    Toucher toucher(lease, token, options_.touch_every, [this] { return Now(); });
    Result<State> state = Load();
    if (!state.ok()) {
      result = state.error();
    } else {
      MarkInterrupted(*state);
      RecoverApply(*state);
      result = operation(*state);
    }
  }
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    hold_token_.clear();
  }
  if (HolderIs(lease, token)) (void)platform::RemoveAll(lease);
  return result;
}

Result<platform::Json> Store::Content(const Artifact& artifact) const {
  if (artifact.path.rfind("artifacts/", 0) != 0 || !SafeTaskPath(artifact.path)) {
    return Error::New("invalid artifact path");
  }
  Result<std::string> path = Path(artifact.path);
  if (!path.ok()) return path.error();
  Result<std::string> bytes = platform::ReadFile(*path);
  if (!bytes.ok()) return bytes.error();
  if (hash(*bytes) != artifact.hash) {
    return platform::Errorf("artifact {} changed outside the workflow; save a new revision",
                            artifact.id);
  }
  Result<platform::Json> content = platform::ParseJson(*bytes);
  if (!content.ok()) return content.error();
  if (!content->is_object()) {
    return platform::Errorf("artifact {} is not a JSON object", artifact.id);
  }
  return content;
}

}  // namespace devuvovidu
