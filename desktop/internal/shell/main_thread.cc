/*
 * Each function travels as a heap copy in an idle source on the default main context; the source
 * runs it once, and its destroy notify deletes the copy.
 */
#include "desktop/internal/shell/main_thread.h"

#include <glib.h>

#include <utility>

namespace shell {

void InvokeOnMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace shell
