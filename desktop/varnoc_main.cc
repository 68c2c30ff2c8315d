// varnoc: the desktop program. See desktop/startup.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/config.h"
#include "desktop/internal/shell/error_dialog.h"
#include "desktop/internal/shell/gtk_shell.h"
#include "desktop/secret_store.h"
#include "desktop/startup.h"

int main() {
  // Before anything else, so that no thread or child ever sees the key.
  std::string api_key = desktop::TakeApiKeyFromEnvironment();
  // A write to a stream whose reader left fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  shell::GtkShell window;
  std::shared_ptr<void> built;
  desktop::Startup startup;
  startup.env = desktop::ProcessEnvironment(std::move(api_key));
  startup.secrets = desktop::NewLibsecretStore();
  startup.shell = &window;
  startup.keep = &built;
  // Started from a desktop menu, nobody reads the standard error.
  startup.show_error = [](const std::string& text) {
    shell::ShowErrorDialog(desktop::kWindowTitle, text);
  };
  int status = desktop::RunDesktop(startup);

  // RunDesktop has interrupted the live turns and waited for them (at most
  // 10 s); what it built stays in `built` for one that still runs. Nothing
  // else is torn down.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
