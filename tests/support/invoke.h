#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatch.h"

namespace test {

// A Host that records emitted events and answers the folder picker from a script.
class FakeHost : public app_lib::Host {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  app_lib::Result<void> emit(std::string_view event, std::string payload_json) override;
  std::optional<std::string> pick_folder(std::string_view title) override;

  // The next pick_folder answers `folder` (nothing: the user cancels).
  void answer_picker(std::optional<std::string> folder);
  // Makes emit fail with `text` (nothing: succeed).
  void fail_emits(std::optional<std::string> text);

  std::vector<Event> events() const;
  std::vector<std::string> picker_titles() const;
  // Waits until at least `count` events were emitted; false on time-out.
  bool wait_for_events(size_t count, int timeout_ms = 5000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::deque<std::optional<std::string>> picker_answers_;
  std::vector<std::string> picker_titles_;
  std::optional<std::string> emit_failure_;
};

struct Harness {
  Harness();
  std::shared_ptr<app_lib::AppState> state;
  std::shared_ptr<FakeHost> host;
  app_lib::CommandContext context() const { return {state, host}; }
};

inline constexpr const char* kNotACommand = "<not a command>";

// Sends one request through handle_invoke and waits for its answer;
// kNotACommand when handle_invoke did not take the name.
app_lib::Answer invoke(const app_lib::CommandContext& context, const std::string& name,
                       const nlohmann::json& args = nlohmann::json::object());
app_lib::Answer invoke_raw(const app_lib::CommandContext& context, const std::string& name, app_lib::CommandBody body);

// Shorthands for expected answers.
inline app_lib::Answer ok(std::string json) { return app_lib::Answer(std::move(json)); }
inline app_lib::Answer err(std::string text) { return app_lib::Answer(tl::unexpected<std::string>(std::move(text))); }

}  // namespace test

namespace tl {
inline void PrintTo(const expected<std::string, std::string>& a, std::ostream* os) {
  *os << (a ? "ok: " + *a : "error: " + a.error());
}
}  // namespace tl
