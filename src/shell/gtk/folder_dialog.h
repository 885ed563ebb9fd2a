#pragma once

// The folder chooser: a worker asks and waits; the chooser opens on the main
// thread, and the worker is woken exactly once, with the chosen folder or with
// nothing on cancel or when the application ends first.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/gtk/main_queue.h"
#include "shell/shell.h"

namespace shell::gtk {

class FolderAnswer;

// The open choosers of one application.
class FolderChoosers {
 public:
  FolderChoosers() = default;
  FolderChoosers(const FolderChoosers&) = delete;
  FolderChoosers& operator=(const FolderChoosers&) = delete;
  ~FolderChoosers() { close_all(); }

  void open(const FolderDialog& dialog, std::shared_ptr<FolderAnswer> answer);
  // Closes the choosers still waiting; their workers get nothing.
  void close_all();

 private:
  struct Chooser {
    GtkWidget* dialog;
    std::shared_ptr<FolderAnswer> answer;
  };
  std::vector<std::unique_ptr<Chooser>> open_;
};

// From a worker: `show` runs on the main thread with the answer to set, or
// never (then the worker gets nothing). Nothing on the main thread itself,
// which would wait on itself.
std::optional<std::string> ask_folder(MainQueue& queue, const FolderDialog& dialog,
                                      std::function<void(const FolderDialog&, std::shared_ptr<FolderAnswer>)> show);

}  // namespace shell::gtk
