/*
 * Reads a request's arguments and runs named commands on a shared worker pool. Arguments parses
 * the body once in its constructor; find then reports either that parse problem or a missing key,
 * each wrapped by argument_error. Dispatcher indexes the table by name, and invoke posts a task
 * that runs the command, turns any exception into an error answer and calls the answer channel.
 * handle_invoke builds one Dispatcher on its first call and routes every request through it.
 */
#include "lib/dispatch.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace app_lib {
namespace dispatch_detail {

// E.g. key "path" on command "create_directory" gives "invalid args `path` for command
// `create_directory`: " followed by the cause.
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += cause;
  return out;
}

std::string describe_json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    // Scalars show their value, e.g. "integer `5`", so a type error names what the page actually
    // sent.
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The replace handler keeps dump from throwing on a string with invalid UTF-8.
    case nlohmann::json::value_t::string: return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Arguments::Arguments(std::string_view command, const CommandBody& body) : command_(command) {
  // A raw body is recorded, not rejected, so the error appears only when a key is read; commands
  // without arguments never build Arguments.
  if (std::holds_alternative<RawBody>(body)) {
    body_problem_ = "the request carried raw bytes instead of a JSON object of arguments";
    return;
  }
  const std::string& text = std::get<JsonBody>(body).text;
  // The parser takes a NUL byte for the end of the input and would ignore what
  // follows it; no valid JSON text holds one.
  auto parsed = text.find('\0') == std::string::npos
                    ? nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)
                    : nlohmann::json(nlohmann::json::value_t::discarded);
  // discarded covers both a parse failure and the NUL-byte case above.
  if (parsed.is_discarded())
    body_problem_ = "the arguments are not valid JSON";
  else if (!parsed.is_object())
    body_problem_ = "expected a JSON object of arguments, got " + describe_json_kind(parsed);
  else
    object_ = std::move(parsed);
}

Result<nlohmann::json*> Arguments::find(std::string_view key) {
  // With a bad body, every key reports the same problem under its own key name.
  if (!object_) return fail(argument_error(command_, key, body_problem_));
  auto it = object_->find(key);
  if (it == object_->end())
    return fail(argument_error(command_, key, "command " + std::string(command_) + " missing required key " +
                                                  std::string(key)));
  // The pointer is into object_ and stays valid only while this Arguments lives.
  return &*it;
}

}  // namespace dispatch_detail

namespace {

asio::thread_pool& pool() {
  // Never destroyed: a worker blocked in a command (the folder picker) must not
  // hold up the end of the process.
  static auto* p = new asio::thread_pool(worker_count());
  return *p;
}

}  // namespace

// At least four, so that a worker blocked on the folder picker never starves the others.
unsigned worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

void spawn(std::function<void()> task) { asio::post(pool(), std::move(task)); }

Dispatcher::Dispatcher(CommandTable table) : table_(std::move(table)) {
  // Keys are views of the names and values point into table_, which is never changed afterwards,
  // so both stay valid; on a duplicate name emplace keeps the first entry.
  for (const auto& command : table_) commands_.emplace(command.name, &command);
}

bool Dispatcher::invoke(CommandRequest request, CommandContext context) const {
  const auto it = commands_.find(request.name);
  if (it == commands_.end()) return false;
  const Command* command = it->second;
  // The request and context move into the task, so the calling thread returns at once and a worker
  // answers.
  spawn([command, request = std::move(request), context = std::move(context)]() mutable {
    Answer answer;
    try {
      // run already turns argument and Result failures into error answers; the catches cover
      // exceptions thrown inside a command.
      answer = command->run(request.body, context);
    } catch (const std::exception& e) {
      answer = tl::unexpected<std::string>("Command " + request.name + " failed: " + e.what());
    } catch (...) {
      answer = tl::unexpected<std::string>("Command " + request.name + " failed");
    }
    // A request with an empty channel still runs, but its answer is dropped.
    if (request.answer) request.answer(std::move(answer));
  });
  return true;
}

bool handle_invoke(CommandRequest request, CommandContext context) {
  // Initialised once, thread-safely, on the first call; it holds its own copy of the table.
  static const Dispatcher dispatcher(command_table());
  return dispatcher.invoke(std::move(request), std::move(context));
}

}  // namespace app_lib
