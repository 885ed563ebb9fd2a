/*
 * Bridges a worker thread that waits for a folder to a GTK chooser on the main thread. ask_folder
 * posts a task that calls `show` with a shared FolderAnswer, then blocks on the Slot's condition
 * variable. The FolderAnswer fills the slot when the chooser responds, and its destructor fills it
 * with nothing otherwise, so the worker wakes whether the task runs, is dropped unrun, or
 * close_all destroys the chooser. FolderChoosers::open builds the dialog and keeps each Chooser
 * entry until it is pruned after its answer or closed by close_all.
 */
#include "shell/gtk/folder_dialog.h"

#include <algorithm>

namespace shell::gtk {

// Wakes the waiting worker exactly once: with the dialog's answer, or with
// nothing when the dialog never got to answer.
class FolderAnswer {
 public:
  // Shared by the worker and the FolderAnswer so it outlives both; `finished` makes every set
  // after the first a no-op.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> folder;
  };
  explicit FolderAnswer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  FolderAnswer(const FolderAnswer&) = delete;
  FolderAnswer& operator=(const FolderAnswer&) = delete;
  // When the last owner goes unanswered, as with a dropped task or a closed chooser, the worker
  // gets nothing; after a set this changes nothing.
  ~FolderAnswer() { set(std::nullopt); }
  void set(std::optional<std::string> folder) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->finished) return;
    slot_->finished = true;
    slot_->folder = std::move(folder);
    slot_->done.notify_all();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

std::optional<std::string> ask_folder(MainQueue& queue, const FolderDialog& dialog,
                                      std::function<void(const FolderDialog&, std::shared_ptr<FolderAnswer>)> show) {
  // Waiting here would block the very loop that must show the chooser.
  if (queue.on_main_thread()) return std::nullopt;
  auto slot = std::make_shared<FolderAnswer::Slot>();
  auto answer = std::make_shared<FolderAnswer>(slot);
  const bool posted = queue.post([show = std::move(show), dialog, answer]() mutable { show(dialog, std::move(answer)); });
  // If post refuses, the task and its copy of `answer` are already destroyed, which has set the
  // slot.
  answer.reset();  // from here the posted task, or its destruction, answers
  if (!posted) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  // The predicate covers a set that lands before the wait begins and spurious wakeups.
  slot->done.wait(lock, [&] { return slot->finished; });
  return slot->folder;
}

void FolderChoosers::open(const FolderDialog& dialog, std::shared_ptr<FolderAnswer> answer) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
  // The entry's raw pointer is the signal's user data, so it must stay in open_ until that handler
  // is disconnected.
  auto entry = std::make_unique<Chooser>(Chooser{chooser, std::move(answer)});
  // Only an accepted response with a local filename yields a folder; cancel, closing the dialog,
  // or no filename give nothing.
  auto on_response = +[](GtkDialog* dialog, gint response, gpointer data) {
    auto* entry = static_cast<Chooser*>(data);
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT)
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = name;
        g_free(name);
      }
    entry->answer->set(std::move(folder));
    // The dialog goes on a later turn: we are inside its own signal.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(d));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(dialog), g_object_unref);
    // Disconnected so a later response can't reach the entry once it is pruned and freed.
    g_signal_handlers_disconnect_by_data(dialog, entry);
    // An empty answer marks the entry as answered, for pruning in open() and skipping in
    // close_all().
    entry->answer.reset();
  };
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), entry.get());
  gtk_widget_show_all(chooser);
  gtk_window_present(GTK_WINDOW(chooser));
  // Answered choosers are pruned as new ones open; close_all() takes the rest.
  std::erase_if(open_, [](const auto& c) { return !c->answer; });
  open_.push_back(std::move(entry));
}

void FolderChoosers::close_all() {
  // Taken out first, so open_ is already empty while dialogs are destroyed.
  auto choosers = std::move(open_);
  open_.clear();
  for (auto& chooser : choosers) {
    if (!chooser->answer) continue;  // answered: its dialog is gone or going
    // Disconnected before destroying so on_response can't run; the entry's FolderAnswer is
    // released at the end of close_all, and if it was the last owner the worker gets nothing.
    g_signal_handlers_disconnect_by_data(chooser->dialog, chooser.get());
    gtk_widget_destroy(chooser->dialog);
  }
}

}  // namespace shell::gtk
