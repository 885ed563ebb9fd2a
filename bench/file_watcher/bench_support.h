#pragma once

// What the directory-watching benchmarks share: a scratch folder, a host that
// signals each "file-changed" it receives, and commands sent through the real
// dispatcher.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/dispatch.h"

namespace bench {

// A fresh folder under the temporary folder, removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SignallingHost : public app_lib::Host {
 public:
  app_lib::Result<void> emit(std::string_view event, std::string payload) override;
  std::optional<std::string> pick_folder(std::string_view) override { return std::nullopt; }
  // Waits for a payload that contains `needle`, seen since the last call.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> payloads_;
};

// Sends the command and waits for its answer.
app_lib::Answer invoke(const app_lib::CommandContext& context, const std::string& name, const std::string& json_args);

// The per-user inotify watch limit, or 0 when unknown.
long max_user_watches();

}  // namespace bench
