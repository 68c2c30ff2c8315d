// Test helper: opens the local schedules in the folder named by its first
// argument, writes "opened" or the error's text on standard output, and
// stops them again.
#include <cstdio>

#include "desktop/internal/api/server.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string folder = argv[1];
  platform::Result<store::Store> store = store::Store::Open(platform::JoinPath(folder, "store"));
  if (!store.ok()) return 2;
  std::shared_ptr<api::Server> server = api::New(*store, nullptr);
  platform::Status s = server->WithLocalSchedules(folder);
  std::fputs(s.ok() ? "opened" : s.error().text().c_str(), stdout);
  std::fflush(stdout);
  server->StopSchedules();
  return s.ok() ? 0 : 1;
}
