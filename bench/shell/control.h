#pragma once

// The pipe between the window benchmark and a window process it started: the
// parent writes scripts on fd 3, the child writes "ready" once its page's first
// script has reached it, then one reply per script, on fd 4. Messages are a
// 4-byte length and the bytes. No host code: the bare window includes this too.

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bench::control {

inline constexpr int kFromParent = 3;
inline constexpr int kToParent = 4;

inline bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_message(int fd, std::string_view text) {
  const uint32_t size = static_cast<uint32_t>(text.size());
  return write_all(fd, reinterpret_cast<const char*>(&size), sizeof size) && write_all(fd, text.data(), text.size());
}

// The next message, or nothing on end of file or when none came within `timeout_ms`.
inline std::optional<std::string> read_message(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  uint32_t size = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size)) return std::nullopt;
  std::string text(size, '\0');
  if (!read_all(fd, text.data(), size)) return std::nullopt;
  return text;
}

inline void signal_ready() { write_message(kToParent, "ready"); }

// A script's outcome as the parent reads it: {"ok": VALUE} or {"error": TEXT}.
inline std::string reply_ok(std::string_view json) { return "{\"ok\":" + std::string(json) + "}"; }
inline std::string reply_error(std::string_view message) {
  gchar* escaped = g_strescape(std::string(message).c_str(), nullptr);
  std::string out = std::string("{\"error\":\"") + escaped + "\"}";
  g_free(escaped);
  return out;
}

using Reply = std::function<void(std::string)>;
using RunScript = std::function<void(std::string script, Reply reply)>;

// In the child, on its GLib main context: runs each script from the parent
// and writes its reply; `quit` runs when the parent closes the pipe.
inline void serve(RunScript run, std::function<void()> quit) {
  struct Server {
    RunScript run;
    std::function<void()> quit;
  };
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, kFromParent, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* server = static_cast<Server*>(data);
        auto script = read_message(fd, 0);
        if (!script) {
          server->quit();
          return G_SOURCE_REMOVE;
        }
        server->run(std::move(*script), [](std::string reply) { write_message(kToParent, reply); });
        return G_SOURCE_CONTINUE;
      },
      new Server{std::move(run), std::move(quit)}, [](gpointer data) { delete static_cast<Server*>(data); });
}

}  // namespace bench::control
