#include "internal/boundary/settings_record.h"

#include <iconv.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "internal/boundary/beneath.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace {

// A settings file larger than this names nothing (the managers' files are
// a few lines).
constexpr size_t kSettingsFileBytes = 262144;

std::string RecordGitProgram() {
  std::string found = platform::FindOnPath("git", platform::CurrentEnvironment());
  return found.empty() ? std::string("/usr/bin/git") : found;
}

// git's output for `args` in `root`, or nothing when it fails: no hooks, no
// fsmonitor, neither the system's nor the person's configuration, no
// replaced objects (a command may have planted refs/replace), pathspecs
// taken literally.
std::optional<std::string> RecordGit(const std::string& root, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = RecordGitProgram();
  spec.args = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = root;
  spec.env = {"PATH=/usr/bin:/bin",          "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null", "HOME=/nonexistent",
              "GIT_NO_REPLACE_OBJECTS=1",    "GIT_LITERAL_PATHSPECS=1",
              "GIT_OPTIONAL_LOCKS=0",        "LC_ALL=C"};
  spec.keep_head = 4 * kSettingsFileBytes;
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  if (!ran.ok() || ran->exit_code != 0 || ran->dropped > 0) return std::nullopt;
  return ran->output;
}

bool IsObjectName(std::string_view text) {
  return text.size() >= 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The root's folder in its repository ("" at the top, "app/" below), or
// nothing when `root` is in no repository.
std::optional<std::string> RepositoryPrefix(const std::string& root) {
  std::optional<std::string> out = RecordGit(root, {"rev-parse", "--show-prefix"});
  if (!out) return std::nullopt;
  return std::string(platform::TrimSpace(*out));
}

// The settings files among "MODE TYPE OID\tPATH" (ls-tree) or
// "MODE OID STAGE\tPATH" (ls-files --stage) records, separated by NULs: the
// object of each record whose path is `prefix` + a settings name.
std::vector<std::pair<std::string, std::string>> SettingsObjects(const std::string& listing,
                                                                 const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& record : platform::Split(listing, std::string_view("\0", 1))) {
    const size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = record.substr(tab + 1);
    std::vector<std::string> fields = platform::Split(record.substr(0, tab), " ");
    if (fields.size() != 3) continue;
    // ls-tree: "blob" then the object; ls-files: the object then the stage.
    const std::string& object = fields[1] == "blob" ? fields[2] : fields[1];
    if (fields[1] == "tree" || fields[1] == "commit" || !IsObjectName(object)) continue;
    for (const char* name : kSettingsNames) {
      if (path == prefix + name) found.emplace_back(name, object);
    }
  }
  return found;
}

// The blobs' bytes as git stores them: no filter, no conversion.
std::vector<SettingsFile> ReadBlobs(
    const std::string& root, const std::vector<std::pair<std::string, std::string>>& objects) {
  std::vector<SettingsFile> files;
  for (const auto& [name, object] : objects) {
    std::optional<std::string> content = RecordGit(root, {"cat-file", "blob", object});
    if (content && content->size() <= kSettingsFileBytes) files.push_back({name, *content});
  }
  return files;
}

std::vector<std::string> SettingsPaths(const std::string& prefix) {
  std::vector<std::string> paths;
  for (const char* name : kSettingsNames) paths.push_back(prefix + name);
  return paths;
}

// The settings files at HEAD.
std::vector<SettingsFile> HeadSettings(const std::string& root, const std::string& prefix) {
  std::optional<std::string> head =
      RecordGit(root, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (!head) return {};
  const std::string commit(platform::TrimSpace(*head));
  if (!IsObjectName(commit)) return {};
  std::vector<std::string> args = {"ls-tree", "-z", "--full-tree", commit, "--"};
  for (std::string& path : SettingsPaths(prefix)) args.push_back(std::move(path));
  std::optional<std::string> listing = RecordGit(root, args);
  if (!listing) return {};
  return ReadBlobs(root, SettingsObjects(*listing, prefix));
}

// The settings files in the index, each stage of a conflict too.
std::vector<SettingsFile> IndexSettings(const std::string& root, const std::string& prefix) {
  std::vector<std::string> args = {"ls-files", "--stage", "-z", "--full-name", "--"};
  for (const char* name : kSettingsNames) args.emplace_back(name);
  std::optional<std::string> listing = RecordGit(root, args);
  if (!listing) return {};
  return ReadBlobs(root, SettingsObjects(*listing, prefix));
}

// `text` converted from `encoding` to UTF-8, as git stores a file whose
// working-tree-encoding is `encoding`; nothing when iconv cannot.
std::optional<std::string> FromEncoding(const std::string& text, const std::string& encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in = text;
  std::string out(in.size() * 4 + 16, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t done = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  ::iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// The working-tree-encoding the attributes give the settings files.
std::vector<std::pair<std::string, std::string>> TreeEncodings(const std::string& root) {
  std::vector<std::string> args = {"check-attr", "-z", "working-tree-encoding", "--"};
  for (const char* name : kSettingsNames) args.emplace_back(name);
  std::optional<std::string> out = RecordGit(root, args);
  std::vector<std::pair<std::string, std::string>> encodings;
  if (!out) return encodings;
  // PATH NUL ATTRIBUTE NUL VALUE NUL, for each path.
  std::vector<std::string> fields = platform::Split(*out, std::string_view("\0", 1));
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string& value = fields[i + 2];
    if (value == "unspecified" || value == "unset" || value == "set" || value.empty()) continue;
    encodings.emplace_back(fields[i], value);
  }
  return encodings;
}

// The work tree's settings files: as they are, and as git would store
// those its attributes give another encoding.
std::vector<SettingsFile> TreeSettings(const std::string& root, bool repository) {
  std::vector<SettingsFile> files;
  // Read from the root's descriptor with no link followed: a link (to the
  // person's own settings, say) is no settings file of the project's; a
  // file that is not a regular one, or too large, names nothing.
  platform::Result<UniqueFd> dir = OpenFolderBeneath(root, "");
  if (!dir.ok()) return files;
  for (const char* name : kSettingsNames) {
    platform::Result<std::string> content = ReadFileAt(dir->get(), name, kSettingsFileBytes);
    if (content.ok()) files.push_back({name, std::move(*content)});
  }
  if (!repository || files.empty()) return files;
  const size_t read = files.size();
  for (const auto& [path, encoding] : TreeEncodings(root)) {
    for (size_t i = 0; i < read; ++i) {
      if (files[i].name != path) continue;
      if (std::optional<std::string> stored = FromEncoding(files[i].content, encoding)) {
        files.push_back({files[i].name, std::move(*stored)});
      }
    }
  }
  return files;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `text` with the backslash escapes of JSON, YAML and ini strings undone
// ("\u0068", "\U00000068", "\x68", "\/", "\\"), and a backslash at a line's
// end joining the next line without its indent (a YAML continuation).
std::string WithoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    size_t digits = next == 'u' ? 4 : next == 'U' ? 8 : next == 'x' ? 2 : 0;
    if (digits > 0 && i + 1 + digits < text.size()) {
      uint32_t cp = 0;
      bool hex = true;
      for (size_t d = 0; d < digits && hex; ++d) {
        const int v = HexDigit(text[i + 2 + d]);
        hex = v >= 0;
        cp = cp * 16 + static_cast<uint32_t>(std::max(v, 0));
      }
      if (hex) {
        AppendUtf8(out, cp);
        i += 1 + digits;
        continue;
      }
    }
    if (next == '\n' || next == '\r') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      i = j - 1;
      continue;
    }
    out += next;
    ++i;
  }
  return out;
}

std::string WithoutNuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

// A host as the record writes it: bytes other than a name's percent-encoded,
// an IPv6 address in brackets.
std::string RecordAddress(const ReachableHost& h) {
  std::string host;
  if (h.host.find(':') != std::string::npos) {
    host = "[" + h.host + "]";
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : h.host) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
        host += static_cast<char>(c);
      } else {
        host += '%';
        host += kHex[c >> 4];
        host += kHex[c & 15];
      }
    }
  }
  return std::string(h.plain_http ? "http" : "https") + "://" + host + ":" +
         std::to_string(h.port) + "/";
}

std::string ValueLine(const RegistryValue& v) { return v.file + "\t" + RecordAddress(v.host); }

std::optional<RegistryValue> ParseValueLine(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::optional<ReachableHost> host = HostOfAddress(line.substr(tab + 1));
  if (!host) return std::nullopt;
  return RegistryValue{std::string(line.substr(0, tab)), std::move(*host)};
}

// `values` each once, in order (a file may name thousands).
std::vector<RegistryValue> Once(std::vector<RegistryValue> values) {
  std::set<std::string> seen;
  std::vector<RegistryValue> once;
  for (RegistryValue& v : values) {
    if (seen.insert(ValueLine(v)).second) once.push_back(std::move(v));
  }
  return once;
}

std::vector<RegistryValue> ParseValueLines(std::string_view text) {
  std::vector<RegistryValue> values;
  for (const std::string& line : platform::Split(text, "\n")) {
    if (std::optional<RegistryValue> v = ParseValueLine(line)) values.push_back(std::move(*v));
  }
  return Once(std::move(values));
}

std::vector<RegistryValue> NewValues(const std::vector<RegistryValue>& before,
                                     const std::vector<RegistryValue>& now) {
  std::set<std::string> known;
  for (const RegistryValue& v : before) known.insert(ValueLine(v));
  std::vector<RegistryValue> added;
  for (const RegistryValue& v : now) {
    if (known.count(ValueLine(v)) == 0) added.push_back(v);
  }
  return Once(std::move(added));
}

// The older record's key of a settings file.
std::string OlderSettingsKey(const SettingsFile& f) {
  return platform::Sha256Hex(f.name + std::string(1, '\0') + f.content);
}

std::mutex& RecordMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::atomic<uint64_t> turn_serial{0};

constexpr std::string_view kStartSuffix = ".start";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kRootLine = "root\t";

std::string StartText(const std::string& root, const std::vector<RegistryValue>& values) {
  std::string text = std::string(kRootLine) + root + "\n";
  for (const RegistryValue& v : values) text += ValueLine(v) + "\n";
  return text;
}

}  // namespace

std::vector<SettingsFile> CommittedSettings(const std::string& root) {
  std::optional<std::string> prefix = RepositoryPrefix(root);
  if (!prefix) return {};
  return HeadSettings(root, *prefix);
}

std::vector<ReachableHost> RegistryValuesIn(std::string_view text) {
  // The addresses as HostsInText finds them, each once (a file may hold
  // thousands).
  static const RE2* address = new RE2(R"((?i)(https?://[^\s'"<>,;]+))");
  std::vector<ReachableHost> hosts;
  std::set<std::string> seen;
  const std::string bare = WithoutNuls(text);
  for (const std::string& view :
       {std::string(text), WithoutEscapes(text), bare, WithoutEscapes(bare)}) {
    re2::StringPiece input(view.data(), view.size());
    std::string found;
    while (RE2::FindAndConsume(&input, *address, &found)) {
      std::optional<ReachableHost> h = HostOfAddress(found);
      if (h && seen.insert(RecordAddress(*h)).second) hosts.push_back(std::move(*h));
    }
  }
  return hosts;
}

std::vector<RegistryValue> ProjectRegistryValues(const std::string& root) {
  std::vector<SettingsFile> files;
  std::optional<std::string> prefix = RepositoryPrefix(root);
  if (prefix) {
    files = HeadSettings(root, *prefix);
    for (SettingsFile& f : IndexSettings(root, *prefix)) files.push_back(std::move(f));
  }
  for (SettingsFile& f : TreeSettings(root, prefix.has_value())) files.push_back(std::move(f));
  std::vector<RegistryValue> values;
  for (const SettingsFile& f : files) {
    for (ReachableHost& h : RegistryValuesIn(f.content)) values.push_back({f.name, std::move(h)});
  }
  return Once(std::move(values));
}

std::string SettingsRecord::RecordPath() const {
  return platform::JoinPath(folder_, "written-registries");
}

std::vector<RegistryValue> SettingsRecord::Written() const {
  return ParseValueLines(platform::ReadFile(RecordPath()).value_or(""));
}

platform::Status SettingsRecord::Note(const std::vector<RegistryValue>& values) const {
  if (values.empty()) return platform::Status();
  std::lock_guard<std::mutex> lock(RecordMutex());
  std::string record = platform::ReadFile(RecordPath()).value_or("");
  const std::vector<RegistryValue> known = ParseValueLines(record);
  std::string added;
  for (const RegistryValue& v : NewValues(known, values)) added += ValueLine(v) + "\n";
  if (added.empty()) return platform::Status();
  if (!record.empty() && record.back() != '\n') record += "\n";
  return platform::WriteFileAtomic(RecordPath(), record + added, 0600);
}

platform::Result<std::unique_ptr<TurnSettings>> SettingsRecord::Begin(
    const std::string& root) const {
  const std::string turns = platform::JoinPath(folder_, "turn-settings");
  if (platform::Status s = platform::MakeDirs(turns, 0700); !s.ok()) {
    return platform::Wrapf(s.error(), "keeping the settings of the turn's start");
  }
  const std::string prefix = platform::Sha256Hex(root).substr(0, 16) + "-";
  const std::vector<RegistryValue> now = ProjectRegistryValues(root);

  // The turns that began here before: a killed one's commands wrote what
  // appeared since its start, and a live one's may have so far.
  std::vector<ReachableHost> others;
  platform::Result<std::vector<std::string>> names = platform::ListDir(turns);
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (!platform::StartsWith(name, prefix) || !platform::EndsWith(name, kStartSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kStartSuffix.size());
    const std::string start_path = platform::JoinPath(turns, name);
    const std::string text = platform::ReadFile(start_path).value_or("");
    if (!platform::StartsWith(text, std::string(kRootLine) + root + "\n")) continue;
    const std::vector<RegistryValue> added = NewValues(ParseValueLines(text), now);
    const std::string lock_path = platform::JoinPath(turns, id + std::string(kLockSuffix));
    platform::Result<platform::FileLock> held = platform::TryLockFile(lock_path);
    if (!held.ok()) {
      for (const RegistryValue& v : added) others.push_back(v.host);
      continue;
    }
    if (platform::Status s = Note(added); !s.ok()) {
      return platform::Wrapf(s.error(), "recording what a stopped turn's commands wrote");
    }
    (void)platform::RemoveAll(start_path);
    (void)platform::RemoveAll(lock_path);
  }

  std::unique_ptr<TurnSettings> turn(new TurnSettings());
  turn->record_ = folder_;
  turn->root_ = root;
  const std::string id = prefix + std::to_string(::getpid()) + "-" +
                         std::to_string(turn_serial.fetch_add(1)) + "-" +
                         platform::Sha256Hex(platform::RandomBytes(16)).substr(0, 16);
  turn->lock_file_ = platform::JoinPath(turns, id + std::string(kLockSuffix));
  turn->start_file_ = platform::JoinPath(turns, id + std::string(kStartSuffix));
  platform::Result<platform::FileLock> lock = platform::TryLockFile(turn->lock_file_);
  if (!lock.ok()) return platform::Wrapf(lock.error(), "keeping the settings of the turn's start");
  turn->lock_ = std::move(*lock);
  if (platform::Status s = platform::WriteFileAtomic(turn->start_file_, StartText(root, now), 0600);
      !s.ok()) {
    (void)platform::RemoveAll(turn->lock_file_);
    return platform::Wrapf(s.error(), "keeping the settings of the turn's start");
  }
  turn->start_ = now;

  // The committed files, less those the older record names.
  const std::string older =
      platform::ReadFile(platform::JoinPath(folder_, "written-settings")).value_or("");
  for (SettingsFile& f : CommittedSettings(root)) {
    if (older.find(OlderSettingsKey(f) + "\n") == std::string::npos) {
      turn->project_.committed.push_back(std::move(f));
    }
  }
  std::set<std::string> written;
  for (const RegistryValue& v : Written()) {
    if (written.insert(RecordAddress(v.host)).second) turn->project_.written.push_back(v.host);
  }
  for (ReachableHost& h : others) {
    if (written.insert(RecordAddress(h)).second) turn->project_.written.push_back(std::move(h));
  }
  return turn;
}

platform::Status TurnSettings::End() {
  if (ended_) return platform::Status();
  ended_ = true;
  const SettingsRecord record(record_);
  platform::Status noted = record.Note(NewValues(start_, ProjectRegistryValues(root_)));
  // Kept when the record could not be written: the next turn records it.
  if (!noted.ok()) return noted;
  (void)platform::RemoveAll(start_file_);
  (void)platform::RemoveAll(lock_file_);
  lock_.Release();
  return platform::Status();
}

TurnSettings::~TurnSettings() = default;

}  // namespace boundary
