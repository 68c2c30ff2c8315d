// The setup routes, answered in front of the local API's route table:
//
//   GET  /api/setup   200 and the SetupStatus (setup.h)
//   POST /api/setup   a SetupInput (at most 16384 bytes are read) is
//                     validated and saved: 200 {"restartRequired":true}
//   POST /api/folder  the native folder dialog: 200 {"path": chosen folder,
//                     "" when the user cancelled}
//
//   platform::HttpHandler handler = WithDesktopSetup(table, status, saver, picker);
//
// Every other request goes to `next` unchanged. Errors are {"error": text}:
// 503 "setup status is unavailable", "setup saving is unavailable" or
// "native folder picker is unavailable" when that function is absent; 400
// "invalid setup: <cause>" and the validation texts of setup.h; 500 with
// the saver's or the picker's text (the picker says "native folder picker
// is not ready" until the window has started). The routes hold no lock; the
// folder request waits while the dialog is open.
#ifndef VARNOC_DESKTOP_SETUP_ROUTES_H_
#define VARNOC_DESKTOP_SETUP_ROUTES_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/setup.h"
#include "platform/context.h"
#include "platform/http_handler.h"
#include "platform/result.h"

namespace desktop {

inline constexpr size_t kMaxSetupBody = 16384;

using SetupStatusFunc = std::function<SetupStatus()>;
using SetupSaver = std::function<platform::Status(const SetupInput&)>;
// The chosen folder, "" when the user cancelled.
using FolderPicker = std::function<platform::Result<std::string>(const platform::Context&)>;

// The folder picker start-up supplies. Until the window's start-up callback
// hands over the shell's folder dialog it fails with "native folder picker
// is not ready"; then it opens that dialog titled "Choose project folder"
// (the request's context is not used: the dialog is the user's). Safe from
// any task.
class ShellFolderPicker {
 public:
  // Opens the shell's dialog with a title; "" when the user cancelled.
  using Dialog = std::function<platform::Result<std::string>(const std::string& title)>;

  void SetReady(Dialog dialog);
  platform::Result<std::string> Pick() const;
  // A FolderPicker over this picker, which must outlive it.
  FolderPicker AsFolderPicker() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Dialog> dialog_;  // guarded by mu_
};

platform::HttpHandler WithDesktopSetup(platform::HttpHandler next, SetupStatusFunc status,
                                       SetupSaver saver, FolderPicker picker);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_SETUP_ROUTES_H_
