#pragma once

// The way back of the page's calls. A worker's answer goes into the inbox;
// the first answer of a batch wakes the main thread once, and that one turn
// finishes every answer that is ready by then and releases its request, so
// answers ready together cost one wake-up and nothing is left to release later.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace shell::gtk {

class AnswerInbox {
 public:
  AnswerInbox() : main_thread_(std::this_thread::get_id()) {}
  AnswerInbox(const AnswerInbox&) = delete;
  AnswerInbox& operator=(const AnswerInbox&) = delete;
  ~AnswerInbox() { close(); }

  // Takes over the caller's reference to `request` and answers it; from any
  // thread, at once on the main thread.
  void deliver(WebKitURISchemeRequest* request, Answer answer);

  // On the main thread, when the application ends: what waits is released
  // unanswered, and later answers are dropped with their requests.
  void close();

 private:
  struct Ready {
    WebKitURISchemeRequest* request;
    Answer answer;
  };
  static int drain(void* self);

  const std::thread::id main_thread_;
  std::mutex mutex_;
  std::vector<Ready> ready_;
  std::vector<Ready> draining_;  // main thread only; swapped with ready_ to keep both allocations
  unsigned source_ = 0;         // the scheduled wake-up, if any
  bool open_ = true;
};

// One call of the page waiting for its answer: answered once, from any
// thread; a call dropped unanswered is rejected rather than left hanging.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::shared_ptr<AnswerInbox> inbox, std::string command)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), inbox_(std::move(inbox)), command_(std::move(command)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!answered_.load()) respond(tl::unexpected<std::string>("command " + command_ + " gave no answer"));
  }

  void respond(Answer answer) {
    if (answered_.exchange(true)) return;
    inbox_->deliver(request_, std::move(answer));
  }

 private:
  WebKitURISchemeRequest* const request_;  // handed to the inbox with the answer
  const std::shared_ptr<AnswerInbox> inbox_;
  const std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace shell::gtk
