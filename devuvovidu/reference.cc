#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "devuvovidu/readiness.h"
#include "devuvovidu/store.h"
#include "internal/audit/private_folders.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using platform::Error;

constexpr size_t kMaxReferenceFile = 200000;
constexpr size_t kMaxListing = 500;

const Error& ErrNotDesignReference() {
  static const Error* e =
      new Error(Error::New("credentials and Git metadata are not design references"));
  return *e;
}

std::vector<std::string_view> Pieces(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool CredentialName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), CredentialNamePattern());
}

// Metadata and credentials: Git and environment files, the names source
// listings skip (dependency folders, caches, credential files) and
// credential-named files.
bool ProtectedPiece(std::string_view piece) {
  std::string lower = platform::ToLowerASCII(piece);
  if (lower == ".git" || lower == ".env" || lower.rfind(".env.", 0) == 0) return true;
  return IsIgnoredName(piece) || CredentialName(piece);
}

// A path some piece of which is protected, or that the credential list
// names (~/.gnupg/private-keys-v1.d, ~/.config/gh/hosts.yml).
bool AnyProtected(std::string_view path) {
  for (std::string_view piece : Pieces(path)) {
    if (ProtectedPiece(piece)) return true;
  }
  return platform::IsCredentialPath(path);
}

// Names a folder listing leaves out; `path` is the entry's full path, for
// the entries of the credential list that span several pieces.
bool HiddenFromListing(const std::string& name, const std::string& path) {
  return name == ".git" || name == "node_modules" || name == "vendor" ||
         name.rfind(".env", 0) == 0 || IsIgnoredName(name) || CredentialName(name) ||
         platform::IsCredentialPath(path);
}

// The listing of `folder` leaves out the program's own folders (`secrets`),
// as when a home folder is attached.
platform::Result<std::string> ListFolder(const std::string& folder,
                                         const std::vector<std::string>& secrets) {
  platform::Result<std::vector<std::string>> names = platform::ListDir(folder);
  if (!names.ok()) return names.error();
  std::vector<std::string> kept;
  for (const std::string& name : *names) {
    if (kept.size() >= kMaxListing) break;
    struct stat st;
    std::string path = platform::JoinPath(folder, name);
    if (HiddenFromListing(name, path)) continue;
    if (audit::InsideAny(path, secrets)) continue;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    kept.push_back(S_ISDIR(st.st_mode) ? name + "/" : name);
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace

platform::Result<devuvovidu::Status> Store::Attach(std::string_view folder) {
  std::string wanted(folder);
  if (wanted.empty() || wanted.front() != '/') wanted = platform::JoinPath(root_, wanted);
  char buf[PATH_MAX];
  if (::realpath(wanted.c_str(), buf) == nullptr)
    return platform::PathError("lstat", wanted, errno);
  const std::string resolved(buf);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return platform::PathError("stat", resolved, errno);
  if (!S_ISDIR(st.st_mode) || resolved == root_) {
    return Error::New("reference must be another directory");
  }
  if (platform::Status s = ApprovalKeyStatus(); !s.ok()) return s.error();
  devuvovidu::Status answer;
  platform::Status done = Locked([&](State& state) -> platform::Status {
    // The next number; references dropped for a bad seal may leave a later
    // name in use, which must not be overwritten.
    size_t n = state.references.size() + 1;
    while (state.references.count("reference-" + std::to_string(n)) > 0) ++n;
    if (platform::Status s = SetReference(state, "reference-" + std::to_string(n), resolved);
        !s.ok()) {
      return s;
    }
    state.revision += 1;
    if (platform::Status s = Persist(state); !s.ok()) return s;
    answer = ComputeStatus(*this, state);
    return platform::OkStatus();
  });
  if (!done.ok()) return done.error();
  return answer;
}

platform::Result<std::string> Store::Reference(std::string_view name, std::string_view path) const {
  platform::Result<State> state = Load();
  if (!state.ok()) return state.error();
  auto it = state->references.find(std::string(name));
  if (it == state->references.end()) return Error::New("reference is not attached by the user");
  const std::string& folder = it->second;
  // A folder such as ~/.aws/notes holds credentials whatever is asked of it.
  for (std::string_view piece : Pieces(folder)) {
    if (CredentialName(piece)) return ErrNotDesignReference();
  }
  if (platform::IsCredentialPath(folder)) return ErrNotDesignReference();
  if (AnyProtected(path)) return ErrNotDesignReference();
  platform::Result<std::string> confined = SafePath(folder, path);
  if (!confined.ok()) return confined.error();
  std::string rel;
  if (!RelativeInside(CleanPath(folder), *confined, &rel)) return ErrPathEscapes();
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // The whole path as well: a reference folder ~/.config and the path
  // "gh/hosts.yml" spell .config/gh together.
  if (AnyProtected(rel) || platform::IsCredentialPath(*confined)) return ErrNotDesignReference();
  // The program's own secrets (its config, sign-in file and store) are never
  // design material, also when the reference is the home folder.
  const std::vector<std::string> secrets = audit::PrivateFolders();
  if (audit::InsideAny(folder, secrets) || audit::InsideAny(*confined, secrets)) {
    return ErrNotDesignReference();
  }
  struct stat st;
  if (::stat(confined->c_str(), &st) != 0) return platform::PathError("stat", *confined, errno);
  if (S_ISDIR(st.st_mode)) return ListFolder(*confined, secrets);
  if (!S_ISREG(st.st_mode)) return platform::Errorf("reference {} is not a regular file", rel);
  if (static_cast<uint64_t>(st.st_size) > kMaxReferenceFile) {
    return Error::New("reference file exceeds 200 KB");
  }
  platform::Result<std::string> bytes = platform::ReadFile(*confined);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kMaxReferenceFile) return Error::New("reference file exceeds 200 KB");
  return "<reference-data>\n" + *bytes + "\n</reference-data>";
}

}  // namespace devuvovidu
