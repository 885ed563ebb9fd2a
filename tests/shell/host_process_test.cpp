// The real host executable: it opens its window on the embedded page, writes
// none of its diagnostic lines anywhere, and ends with code 0 when the window
// is closed.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

#include "gui.h"
#include "lib/context.h"
#include "support/temp_dir.h"

namespace {

// Reads _NET_WM_PID as a single CARDINAL. Xlib hands format-32 property data back as longs, hence
// the unsigned long read. Returns -1 when the property is missing or holds another count.
long window_pid(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The child's window with this title; windows may vanish while we look.
Window find_window(Display* display, Window from, const std::string& title, pid_t pid) {
  // A window matches only when both its name and its PID match, so a same-titled window of another
  // process is never taken.
  char* name = nullptr;
  if (XFetchName(display, from, &name) && name) {
    const bool match = title == name && window_pid(display, from) == pid;
    XFree(name);
    if (match) return from;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  // The search is depth-first and stops at the first match. XQueryTree on a window that has
  // vanished leaves found at 0.
  if (XQueryTree(display, from, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title, pid);
    if (children) XFree(children);
  }
  return found;
}

TEST(HostProcess, OpensItsWindowSilentlyAndEndsWhenClosed) {
  test::TempDir tmp;
  const std::string out = tmp / "stdout", err = tmp / "stderr";
  // Everything the child needs is made before fork: other threads may hold the allocator's lock.
  const std::string data_env = "XDG_DATA_HOME=" + tmp.mkdir("data"), cache_env = "XDG_CACHE_HOME=" + tmp.mkdir("cache");
  // Copies the environment without the two XDG variables, so the child sees only the test's
  // temporary folders.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=") && !std::string_view(*e).starts_with("XDG_CACHE_HOME="))
      env_text.emplace_back(*e);
  env_text.push_back(data_env);
  env_text.push_back(cache_env);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the exec'd program. The dup2 copies on 1 and 2 do not
  // carry the flag, so they survive the exec.
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(o, 1);
    dup2(e, 2);
    // execle gives the child exactly env. _exit(127) runs only if exec fails, and it skips the
    // forked copy's atexit handlers and gtest teardown.
    execle(INKVALE_HOST_EXECUTABLE, INKVALE_HOST_EXECUTABLE, nullptr, env.data());
    _exit(127);
  }
  close(o);
  close(e);
  // Ignores X errors, such as BadWindow from a window closing mid-search, instead of letting the
  // default handler end the test process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = 0;
  int status = 0;
  bool exited = false;
  const bool appeared = gui::eventually(
      [&] {
        // Reaps the child as soon as it ends, so an early exit stops the wait instead of running
        // out the 30 s.
        if (waitpid(child, &status, WNOHANG) == child) exited = true;
        window = find_window(display, DefaultRootWindow(display), app_lib::kWindowTitle, child);
        return exited || window != 0;
      },
      30000);
  EXPECT_TRUE(appeared && !exited);
  if (window && !exited) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    EXPECT_EQ(attributes.width, 1400);
    EXPECT_EQ(attributes.height, 900);
    // What the window manager sends when the user closes the window.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // The first data word names the protocol; the host treats this message like a user closing the
    // window.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    // Once waitpid reaps the child, status holds how it ended.
    exited = gui::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000);
  }
  XCloseDisplay(display);
  // A child that is still running is killed and reaped, so the test leaves no process behind.
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // On failure, prints what the child wrote to stderr.
  ASSERT_TRUE(exited) << test::read_file(err);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(out), "");
  const std::string errors = test::read_file(err);
  // Each fragment is part of an info line that the in-process close test expects in the log. The
  // child must have written none of them to stderr.
  for (auto line : {"Inkvale starting up", "Version: 0.1.0", "initialized", "Window close requested", "Cleaned up"})
    EXPECT_EQ(errors.find(line), std::string::npos) << errors;
}

}  // namespace
