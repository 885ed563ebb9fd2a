#pragma once

// Host command dispatch: the name is matched exactly against the command
// table and the command runs as a detached task on the shared worker pool.

#include <functional>
#include <string_view>
#include <unordered_map>

#include "lib/command.h"

namespace app_lib {

class Dispatcher {
 public:
  explicit Dispatcher(CommandTable table);

  // True when `request.name` is a command: its task is started and will answer
  // exactly once. False for any other name; the request is dropped unanswered
  // so the shell can answer its own not-found text.
  bool invoke(CommandRequest request, CommandContext context) const;

  bool knows(std::string_view name) const { return commands_.count(name) > 0; }

 private:
  CommandTable table_;
  std::unordered_map<std::string_view, const Command*> commands_;
};

// Every command of the host.
const CommandTable& command_table();

// The command handler the shell calls on the main thread.
bool handle_invoke(CommandRequest request, CommandContext context);

// Runs `task` on the shared worker pool of the async run time.
void spawn(std::function<void()> task);

// How many tasks the pool runs at once.
unsigned worker_count();

}  // namespace app_lib
