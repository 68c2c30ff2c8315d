/*
 * Runs a regular-expression search over a folder tree or a single file and turns the hits into one
 * text result. Arguments are decoded, the expression compiled and the start path resolved first,
 * each failing with its own error before any file is read. A folder goes to the parallel walk in
 * GrepFolder, a file to one FileSearcher; both fill the same hit list, which is then capped and
 * joined.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/file_search.h"
#include "internal/tools/grep_walk.h"
#include "internal/tools/line_matcher.h"
#include "internal/tools/schema.h"
#include "internal/tools/search_tools.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tools {

Definition GrepTool::GetDefinition() const {
  return Definition{
      "grep",
      "Search file contents with a regular expression. Returns path:line:text for each match, up "
      "to a bounded number of hits.",
      ObjectSchema({{"pattern", "string", "Regular expression to search for.", true},
                    {"path", "string", "Optional subdirectory or file to search."},
                    {"ignore_case", "boolean", "Match case-insensitively."}}),
      false, true};
}

platform::Result<Result> GrepTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  std::string pattern, path;
  bool ignore_case = false;
  platform::Status decoded = DecodeArgs(
      arguments, {{"pattern", &pattern}, {"path", &path}, {"ignore_case", &ignore_case}});
  if (!decoded.ok()) return Error(BadArguments("grep", decoded.error().text()));
  // The prefix goes on a copy: `pattern` stays as given for the "No matches" text.
  std::string expression = ignore_case ? "(?i)" + pattern : pattern;
  platform::Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::New(expression);
  if (!matcher.ok()) return Error("grep: invalid regular expression: " + matcher.error().text());
  platform::Result<std::string> start = ws_.Resolve(path);
  if (!start.ok()) return Error("grep: " + start.error().text());

  std::vector<std::string> hits;
  struct stat st;
  // A start that cannot be examined is no error here: `hits` stays empty and the answer is "No
  // matches".
  if (::stat(start->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // A ".git" folder is never searched, named as the start or met below it.
      if (*start == ws_.Root() || platform::BaseName(*start) != ".git") {
        // The walk puts "shown/" before each name unless `shown` is empty, so a hit reads
        // "a.cc:3:..." from the root and "src/a.cc:3:..." from "src".
        std::string shown = *start == ws_.Root() ? "" : ws_.Display(*start);
        hits = GrepFolder(ctx, **matcher, ws_, *start, shown, kMaxGrepHits);
      }
    } else {
      // One file: opened like a link, so that only a regular file inside the
      // root is read.
      FolderEntry entry{platform::BaseName(*start), EntryKind::kLink};
      int fd = OpenListedEntry(AT_FDCWD, platform::DirName(*start), entry, ws_);
      if (fd >= 0) {
        FileSearcher searcher(**matcher);
        searcher.Search(fd, ws_.Display(*start), kMaxGrepHits, &hits);
        ::close(fd);
      }
    }
  }
  // Must come before the hits are used: a cancelled walk returns early with a partial list, which
  // would otherwise pass for a full answer.
  if (ctx.Done()) return ctx.Err();
  if (hits.empty()) return Text(fmt::format("No matches for {}.", platform::Quote(pattern)));

  Omitted omitted{std::string(kOmittedNone), 0, "hits"};
  // Exactly the cap counts too, since the folder walk stops there without learning whether more
  // hits exist.
  if (hits.size() >= static_cast<size_t>(kMaxGrepHits)) {
    hits.resize(kMaxGrepHits);
    omitted = Omitted{std::string(kOmittedUnknown), 0, "hits"};
  }
  Result r = Text(JoinNotice(platform::Join(hits, "\n"), omitted));
  r.omitted = omitted;
  return r;
}

}  // namespace tools
