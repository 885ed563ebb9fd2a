/*
 * Implements the test host and the helpers that drive commands through handle_invoke. FakeHost
 * guards its events, picker titles, scripted picker answers and emit failure with one mutex. emit
 * also signals a condition variable, so wait_for_events can block until enough events have come
 * from other threads. invoke_raw turns the callback answer of handle_invoke into a blocking call
 * by way of a promise and its future.
 */
#include "support/invoke.h"

#include <chrono>
#include <future>
#include <stdexcept>

namespace test {

app_lib::Result<void> FakeHost::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // While a failure is set, emit records nothing and wakes no waiter.
  if (emit_failure_) return app_lib::fail(*emit_failure_);
  events_.push_back({std::string(event), std::move(payload_json)});
  // Wakes wait_for_events callers so they recheck the count.
  changed_.notify_all();
  return {};
}

std::optional<std::string> FakeHost::pick_folder(std::string_view title) {
  std::lock_guard lock(mutex_);
  // The title is recorded even when no answer is scripted.
  picker_titles_.emplace_back(title);
  // An empty script acts as if the user cancelled.
  if (picker_answers_.empty()) return std::nullopt;
  auto answer = picker_answers_.front();
  picker_answers_.pop_front();
  return answer;
}

void FakeHost::answer_picker(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  picker_answers_.push_back(std::move(folder));
}

void FakeHost::fail_emits(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(text);
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeHost::picker_titles() const {
  std::lock_guard lock(mutex_);
  return picker_titles_;
}

bool FakeHost::wait_for_events(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The predicate form survives spurious wakeups; false when count is not reached within
  // timeout_ms.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
}

Harness::Harness() : state(std::make_shared<app_lib::AppState>()), host(std::make_shared<FakeHost>()) {}

app_lib::Answer invoke_raw(const app_lib::CommandContext& context, const std::string& name, app_lib::CommandBody body) {
  // Held by shared_ptr so the reply callback's copy keeps the promise alive for as long as the
  // request holds it.
  auto promise = std::make_shared<std::promise<app_lib::Answer>>();
  auto future = promise->get_future();
  app_lib::CommandRequest request{name, std::move(body), [promise](app_lib::Answer a) { promise->set_value(std::move(a)); }};
  // A name that handle_invoke did not take answers kNotACommand at once instead of waiting.
  if (!app_lib::handle_invoke(std::move(request), context)) return err(kNotACommand);
  // The 60-second wait bounds a command that never answers; it throws so the test does not hang.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("no answer from " + name);
  return future.get();
}

app_lib::Answer invoke(const app_lib::CommandContext& context, const std::string& name, const nlohmann::json& args) {
  // Arguments are serialized to JSON text, the form handle_invoke receives.
  return invoke_raw(context, name, app_lib::JsonBody{args.dump()});
}

}  // namespace test
