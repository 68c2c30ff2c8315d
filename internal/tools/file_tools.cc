/*
 * Carries out the read, write and edit tools on files of one workspace. An Execute call decodes
 * its JSON arguments, resolves the path against the workspace, and from then on uses the resolved
 * path for file access and its display form for its own messages. Write and edit both load the old
 * text before handing the new text to WriteWholeFile, since the diff they attach needs both. Bad
 * input and file errors come back as error results, not as a failed platform::Result.
 */
#include "internal/tools/file_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/diff/diff.h"
#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/file_write.h"
#include "internal/tools/schema.h"
#include "platform/files.h"

namespace tools {

namespace {

// Part of all three parameter schemas, which the tests compare as exact text.
constexpr std::string_view kPathDescription = "File path relative to the workspace root.";

}  // namespace

// Does no workspace check of its own, so callers pass a path that Resolve has accepted. ReadTool
// looks for a platform::FileErrno in the error.
platform::Result<std::string> ReadWholeFile(const std::string& path) {
  return platform::ReadFile(path);
}

// --- read ---

Definition ReadTool::GetDefinition() const {
  return Definition{
      "read",
      "Read a file from the workspace. Returns the file with line numbers. Use offset and limit "
      "to page through a large file.",
      ObjectSchema({{"path", "string", kPathDescription, true},
                    {"offset", "integer", "First line to return, 1-based."},
                    {"limit", "integer", "Maximum number of lines to return."}}),
      false, true};
}

platform::Result<Result> ReadTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  std::string path;
  int64_t offset = 0, limit = 0;
  // A missing path is not caught here. With {} it stays empty, resolves to the workspace root and
  // ends in the directory answer below.
  platform::Status decoded =
      DecodeArgs(arguments, {{"path", &path}, {"offset", &offset}, {"limit", &limit}});
  if (!decoded.ok()) return Error(BadArguments("read", decoded.error().text()));
  platform::Result<std::string> resolved = ws_.Resolve(path);
  if (!resolved.ok()) return Error("read: " + resolved.error().text());
  std::string shown = ws_.Display(*resolved);

  // A file the user may not read is not reported as missing: the model
  // would go looking for it elsewhere.
  const std::string refused = "read: " + shown + " cannot be read: permission denied.";
  struct stat st;
  // stat needs no read permission on the file itself; EACCES here means a folder on the way may
  // not be searched. errno is tested before the message is built, so building it cannot disturb
  // the value.
  if (::stat(resolved->c_str(), &st) != 0) {
    return Error(errno == EACCES ? refused : "read: " + shown + " does not exist.");
  }
  if (S_ISDIR(st.st_mode)) return Error("read: " + shown + " is a directory; use glob to list it.");
  platform::Result<std::string> content = ReadWholeFile(*resolved);
  if (!content.ok()) {
    const platform::FileErrno* cause = content.error().Find<platform::FileErrno>();
    // A file that passed stat but may not be opened for reading shows up here, and gets the same
    // wording as above.
    if (cause != nullptr && cause->value == EACCES) return Error(refused);
    return Error("read: " + content.error().text());
  }

  // Split at every "\n"; a final "\n" leaves an empty last line.
  std::vector<std::string_view> lines;
  // The lines are views into *content, so content must stay alive and unchanged until the listing
  // is built.
  std::string_view text = *content;
  // There is always at least one line: an empty file gives one empty line, and "a\nb\n" gives "a",
  // "b" and "".
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const int64_t count = static_cast<int64_t>(lines.size());
  // Turns the 1-based offset into an index: 4 becomes 3, while 1, 0 and negative values start at
  // the top.
  int64_t first = offset <= 1 ? 0 : offset - 1;
  int64_t end = count;
  // Compares the limit with the lines that remain instead of adding first, because first + limit
  // could overflow for a huge limit. With 5 lines, offset 1 and limit 2 end at 2; offset 5 and
  // limit 10 keep the end at 5. An offset past the last line leaves first >= end and an empty
  // listing, not an error.
  if (limit > 0 && first < count && limit < count - first) end = first + limit;

  std::string listing;
  for (int64_t i = first; i < end; ++i) {
    listing += std::to_string(i + 1);
    listing += '\t';
    // A carriage return before the newline is part of the line and is listed with it.
    listing += lines[static_cast<size_t>(i)];
    listing += '\n';
  }
  BoundedText bounded = BoundText(listing, kOutputHead, kOutputTail);
  // Only the text is moved out, so bounded.omitted can still be copied on the next line.
  Result r = Text(JoinNotice(std::move(bounded.text), bounded.omitted));
  r.omitted = bounded.omitted;
  return r;
}

// --- write ---

Definition WriteTool::GetDefinition() const {
  return Definition{
      "write",
      "Write a file, creating it or replacing its whole contents. Parent directories are created "
      "as needed.",
      ObjectSchema({{"path", "string", kPathDescription, true},
                    {"content", "string", "The complete file contents.", true}}),
      false, false};
}

platform::Result<Result> WriteTool::Execute(const platform::Context& ctx,
                                            std::string_view arguments) {
  std::string path, content;
  platform::Status decoded = DecodeArgs(arguments, {{"path", &path}, {"content", &content}});
  if (!decoded.ok()) return Error(BadArguments("write", decoded.error().text()));
  platform::Result<std::string> resolved = ws_.Resolve(path);
  if (!resolved.ok()) return Error("write: " + resolved.error().text());
  std::string shown = ws_.Display(*resolved);

  std::string old_text;
  // Must run before the write, or the diff would compare the new text with itself. A file that is
  // missing or cannot be read counts as empty, so the diff then shows only added lines.
  if (platform::Result<std::string> old = ReadWholeFile(*resolved); old.ok()) old_text = *old;
  platform::Status written = WriteWholeFile(*resolved, content);
  if (!written.ok()) return Error("write: " + written.error().text());

  Result r = Text(fmt::format("Wrote {} ({} bytes).", shown, content.size()));
  r.diff = diff::Lines(old_text, content);
  r.diff_target = shown;
  return r;
}

// --- edit ---

Definition EditTool::GetDefinition() const {
  return Definition{
      "edit",
      "Replace an exact string in a file. The old string must appear exactly once, so an "
      "ambiguous edit fails rather than guessing. Read the file first.",
      ObjectSchema({{"path", "string", kPathDescription, true},
                    {"old", "string", "The exact text to replace.", true},
                    {"new", "string", "The replacement text.", true}}),
      false, false};
}

platform::Result<Result> EditTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  std::string path, old_string, new_string;
  platform::Status decoded =
      DecodeArgs(arguments, {{"path", &path}, {"old", &old_string}, {"new", &new_string}});
  if (!decoded.ok()) return Error(BadArguments("edit", decoded.error().text()));
  // An empty string matches everywhere and would advance the search below by 0, so the loop would
  // never end.
  if (old_string.empty()) {
    return Error("edit: the old string must not be empty; use write to create a file.");
  }
  platform::Result<std::string> resolved = ws_.Resolve(path);
  if (!resolved.ok()) return Error("edit: " + resolved.error().text());
  std::string shown = ws_.Display(*resolved);

  platform::Result<std::string> content = ReadWholeFile(*resolved);
  if (!content.ok()) return Error("edit: cannot read " + shown + ".");
  const std::string& text = *content;

  size_t occurrences = 0;
  size_t at = std::string::npos;
  // Steps over the whole match, so matches do not overlap: "aa" counts once in "aaa" and twice in
  // "aaaa".
  for (size_t pos = text.find(old_string); pos != std::string::npos;
       pos = text.find(old_string, pos + old_string.size())) {
    if (occurrences++ == 0) at = pos;
  }
  if (occurrences == 0) return Error("edit: the old string does not appear in " + shown + ".");
  if (occurrences > 1) {
    return Error(fmt::format(
        "edit: the old string appears {} times in {}; it must appear exactly once. Include more "
        "surrounding context.",
        occurrences, shown));
  }
  // Past both checks above, at is the position of the only match. Replacing "aa" with "b" in "aaa"
  // at 0 joins "", "b" and "a" into "ba".
  std::string updated = text.substr(0, at) + new_string + text.substr(at + old_string.size());
  platform::Status written = WriteWholeFile(*resolved, updated);
  if (!written.ok()) return Error("edit: " + written.error().text());

  Result r = Text("Edited " + shown + ".");
  // text refers to the content as read before the write, so it is still the old side of the diff.
  r.diff = diff::Lines(text, updated);
  r.diff_target = shown;
  return r;
}

}  // namespace tools
