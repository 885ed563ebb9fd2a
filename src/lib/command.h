#pragma once

// The shape of a host command: a request from the page, its typed arguments
// read by camelCase key, and exactly one answer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/host.h"
#include "state/app_state.h"
#include "utils/result.h"
#include "utils/text.h"

namespace app_lib {

// The page's arguments: JSON text (parsed on the worker, not on the main
// thread) or a raw-byte body, which fails every command that takes arguments.
struct JsonBody {
  std::string text;
};
struct RawBody {
  std::string bytes;
};
using CommandBody = std::variant<JsonBody, RawBody>;

// A success carries serialized JSON; a failure carries one error text.
using Answer = tl::expected<std::string, std::string>;

// Called exactly once per request, from a worker thread.
using AnswerChannel = std::function<void(Answer)>;

struct CommandRequest {
  std::string name;
  CommandBody body;
  AnswerChannel answer;
};

struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Host> host;
};

// A result that is already JSON text, for commands that write their own answer.
struct RawJson {
  std::string text;
};

struct Command {
  std::string_view name;
  std::function<Answer(const CommandBody&, const CommandContext&)> run;
};

namespace dispatch_detail {

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);
std::string describe_json_kind(const nlohmann::json& value);

// Parsed arguments of one request, read key by key.
class Arguments {
 public:
  Arguments(std::string_view command, const CommandBody& body);
  // The value under `key`, or the argument error for the key. The value may be
  // moved from: each key is read once.
  Result<nlohmann::json*> find(std::string_view key);

 private:
  std::string_view command_;
  std::optional<nlohmann::json> object_;
  std::string body_problem_;
};

template <class T>
Result<T> convert(nlohmann::json& value);

// Taken out of the parsed object rather than copied: a text may be a whole document.
template <>
inline Result<std::string> convert<std::string>(nlohmann::json& value) {
  if (!value.is_string()) return fail("invalid type: " + describe_json_kind(value) + ", expected a string");
  return std::move(value.get_ref<std::string&>());
}

template <>
inline Result<bool> convert<bool>(nlohmann::json& value) {
  if (!value.is_boolean()) return fail("invalid type: " + describe_json_kind(value) + ", expected a boolean");
  return value.get<bool>();
}

// Records read themselves: `static Result<T> from_json_value(const nlohmann::json&)`.
template <class T>
Result<T> convert(nlohmann::json& value) {
  return T::from_json_value(value);
}

inline std::string to_json(bool v) { return v ? "true" : "false"; }
inline std::string to_json(const std::string& v) { return text::json_quote(v); }
inline std::string to_json(const RawJson& v) { return v.text; }
inline std::string to_json(std::nullptr_t) { return "null"; }
inline std::string to_json(uint64_t v) { return std::to_string(v); }
inline std::string to_json(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    text::append_json_quoted(out, v[i]);
  }
  return out + "]";
}
inline std::string to_json(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
Answer to_answer(Result<T>&& result) {
  if (!result) return tl::unexpected<std::string>(std::move(result.error()));
  if constexpr (std::is_void_v<T>)
    return std::string("null");
  else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    return to_json(static_cast<uint64_t>(*result));
  else
    return to_json(*result);
}

}  // namespace dispatch_detail

// A table entry whose arguments `Args...` are read under `keys`, in order; the
// first one that is missing, null or of another type ends the request with an
// argument error before `fn` runs. `fn(context, args...)` answers a Result.
template <class... Args, class F>
Command make_command(std::string_view name, std::array<std::string_view, sizeof...(Args)> keys, F fn) {
  return Command{name, [name, keys, fn](const CommandBody& body, const CommandContext& context) -> Answer {
                   using namespace dispatch_detail;
                   if constexpr (sizeof...(Args) == 0) {
                     (void)body;
                     return to_answer(fn(context));
                   } else {
                     Arguments arguments(name, body);
                     std::tuple<std::optional<Args>...> values;
                     std::string failure;
                     auto read = [&]<size_t I>(std::integral_constant<size_t, I>) -> bool {
                       auto found = arguments.find(keys[I]);
                       if (!found) {
                         failure = std::move(found.error());
                         return false;
                       }
                       using T = std::tuple_element_t<I, std::tuple<Args...>>;
                       auto converted = convert<T>(**found);
                       if (!converted) {
                         failure = argument_error(name, keys[I], converted.error());
                         return false;
                       }
                       std::get<I>(values).emplace(std::move(*converted));
                       return true;
                     };
                     const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
                       return (read(std::integral_constant<size_t, I>{}) && ...);
                     }(std::index_sequence_for<Args...>{});
                     if (!ok) return tl::unexpected<std::string>(std::move(failure));
                     return std::apply(
                         [&](auto&... v) { return to_answer(fn(context, std::move(*v)...)); }, values);
                   }
                 }};
}

using CommandTable = std::vector<Command>;

}  // namespace app_lib
