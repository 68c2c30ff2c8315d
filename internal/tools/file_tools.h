// The file tools: read, write and edit, each over one workspace.
//
// Every failure is an error result whose text begins with the tool's name
// and a colon; Execute never returns an error. Paths in messages are display
// paths.
#ifndef VARNOC_INTERNAL_TOOLS_FILE_TOOLS_H_
#define VARNOC_INTERNAL_TOOLS_FILE_TOOLS_H_

#include <string_view>

#include "internal/tools/tool.h"
#include "internal/tools/workspace.h"

namespace tools {

// "read": pages through a file with line numbers ("%d\t%s\n" per line), the
// listing bounded to 32768 head and 4096 tail bytes.
class ReadTool : public Tool {
 public:
  explicit ReadTool(Workspace ws) : ws_(std::move(ws)) {}
  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const Workspace ws_;
};

// "write": replaces a whole file, creating missing parent folders; the
// result carries the line diff of the change.
class WriteTool : public Tool {
 public:
  explicit WriteTool(Workspace ws) : ws_(std::move(ws)) {}
  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const Workspace ws_;
};

// "edit": replaces the one exact occurrence of a text in a file; the result
// carries the line diff of the change.
class EditTool : public Tool {
 public:
  explicit EditTool(Workspace ws) : ws_(std::move(ws)) {}
  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const Workspace ws_;
};

// Reads a whole file without blocking on a FIFO or a terminal.
platform::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_FILE_TOOLS_H_
