#include "shell/gtk/answer_inbox.h"

#include <glib.h>

#include "shell/gtk/response.h"

namespace shell::gtk {

void AnswerInbox::deliver(WebKitURISchemeRequest* request, Answer answer) {
  if (std::this_thread::get_id() == main_thread_) {
    bool open;
    {
      std::lock_guard lock(mutex_);
      open = open_;
    }
    if (!open) return g_object_unref(request);
    finish_answer(request, std::move(answer));
    g_object_unref(request);
    return;
  }
  std::lock_guard lock(mutex_);
  // After the end the request may outlive its web context: it is left alone.
  if (!open_) return;
  ready_.push_back({request, std::move(answer)});
  // Scheduled under the lock, so close() always sees the source it must remove.
  if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &AnswerInbox::drain, this, nullptr);
}

int AnswerInbox::drain(void* data) {
  auto* self = static_cast<AnswerInbox*>(data);
  {
    std::lock_guard lock(self->mutex_);
    self->source_ = 0;
    self->ready_.swap(self->draining_);
  }
  for (Ready& ready : self->draining_) {
    finish_answer(ready.request, std::move(ready.answer));
    g_object_unref(ready.request);
  }
  self->draining_.clear();
  return G_SOURCE_REMOVE;
}

void AnswerInbox::close() {
  std::vector<Ready> waiting;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    if (source_) g_source_remove(source_);
    source_ = 0;
    waiting.swap(ready_);
  }
  for (Ready& ready : waiting) g_object_unref(ready.request);
}

}  // namespace shell::gtk
