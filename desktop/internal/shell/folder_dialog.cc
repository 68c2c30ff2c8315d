/*
 * Asks the user for a folder and blocks the caller until there is an answer, by one of two routes.
 * On the main thread the dialog runs its own loop; from another thread the work is posted to the
 * main thread, and a promise carries the result back. Both routes share NewChooser and Chosen.
 */
#include "desktop/internal/shell/folder_dialog.h"

#include <future>
#include <memory>
#include <utility>

#include "desktop/internal/shell/main_thread.h"

namespace shell {
namespace {

using Answer = std::promise<platform::Result<std::string>>;

GtkFileChooserNative* NewChooser(GtkWindow* parent, const std::string& title) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  return chooser;
}

std::string Chosen(GtkFileChooserNative* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return "";
  // GTK hands over an allocated string, or null, which becomes "" like a cancel.
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  std::string path = name != nullptr ? name : "";
  g_free(name);
  return path;
}

// Takes over the promise and drops the chooser reference that NewChooser returned.
void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  answer->set_value(Chosen(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);
}

}  // namespace

platform::Result<std::string> ChooseFolderOnMain(std::function<GtkWindow*()> parent,
                                                 const std::string& title) {
  // Waiting on the future here would block the very loop that has to show the dialog.
  if (OnMainThread()) {
    GtkWindow* window = parent();
    if (window == nullptr) return platform::Error::New("window: the window is closed");
    GtkFileChooserNative* chooser = NewChooser(window, title);
    int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::string path = Chosen(chooser, response);
    g_object_unref(chooser);
    return path;
  }
  auto answer = std::make_unique<Answer>();
  std::future<platform::Result<std::string>> chosen = answer->get_future();
  // The released promise has one owner at a time: the closure deletes it when the window is gone,
  // otherwise OnResponse does.
  InvokeOnMain([parent = std::move(parent), title, answer = answer.release()] {
    GtkWindow* window = parent();
    if (window == nullptr) {
      answer->set_value(platform::Error::New("window: the window is closed"));
      delete answer;
      return;
    }
    GtkFileChooserNative* chooser = NewChooser(window, title);
    g_signal_connect(chooser, "response", G_CALLBACK(OnResponse), answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // The user takes as long as the user takes.
  return chosen.get();
}

}  // namespace shell
