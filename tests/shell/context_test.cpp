// The application's fixed configuration and the start-up pieces that need no display.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ranges>
#include <set>

#include "lib/context.h"
#include "lib/run.h"
#include "lib/window_events.h"
#include "support/log_capture.h"

namespace {

using Level = app_lib::log::Level;

// Builds the whole context, then checks its identity fields, the single main window, the
// development server address, the packaged icons, and that the embedded assets serve index.html.
TEST(AppContext, IdentityWindowAndPackaging) {
  auto context = app_lib::build_app_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.product_name, "Inkvale");
  EXPECT_EQ(context->identity.version.text(), "0.1.0");
  EXPECT_EQ(context->identity.version.minor, 1u);
  EXPECT_EQ(context->identity.identifier, INKVALE_APP_IDENTIFIER);
  EXPECT_EQ(context->identity.package_name, "Inkvale");
  EXPECT_EQ(context->identity.package_version, "0.1.0");

  // Exactly one window, labelled main; its title is the product name and a separator followed by
  // some non-empty rest.
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& w = context->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.title.starts_with("Inkvale - ")) << w.title;
  EXPECT_GT(w.title.size(), std::string("Inkvale - ").size());
  EXPECT_EQ(w.width, 1400.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_TRUE(w.center && w.create && w.resizable && w.closable && w.decorations && w.visible && w.focus && w.drag_drop);
  EXPECT_FALSE(w.incognito || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.devtools);
  EXPECT_FALSE(w.theme);

  EXPECT_EQ(context->build.dev_url.scheme, "http");
  EXPECT_EQ(context->build.dev_url.host, "localhost");
  EXPECT_EQ(context->build.dev_url.port, 5173);
  EXPECT_EQ(context->build.dev_url.path, "/");
  EXPECT_EQ(context->package.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context->window_icon.width, 32u);
  EXPECT_EQ(context->window_icon.height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  ASSERT_EQ(context->window_icon.rgba.size(), 4096u);
  // Row 16 starts at 16 × 128 bytes (32 pixels of 4 bytes), pixel 16 adds 16 × 4, and +3 selects
  // the alpha byte.
  EXPECT_GT(context->window_icon.rgba[16 * 128 + 16 * 4 + 3], 0);  // the middle pixel is opaque
  ASSERT_TRUE(context->assets);
  EXPECT_TRUE(shell::AssetTable(*context->assets).get("/index.html"));
  // All four security switches stay off in this configuration.
  EXPECT_FALSE(context->security.forbid_policy_rewriting || context->security.freeze_prototype ||
               context->security.isolated_bridge || context->security.publish_shell_library);
}

TEST(AppContext, ThePolicyHasItsElevenDirectives) {
  auto context = app_lib::build_app_context();
  ASSERT_TRUE(context);
  const shell::ContentSecurityPolicy expected = {
      {"form-action", "'self'"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
      {"img-src", "'self' asset: data: blob: https:"},
      {"style-src", "'self' 'unsafe-inline' https://fonts.googleapis.com"},
      {"connect-src",
       "'self' ipc: http://localhost:* https://localhost:* ws://localhost:* wss://localhost:* "
       "https://*.amazonaws.com https://*.cloudfront.net wss://*.amazonaws.com"},
      {"media-src", "'self' asset: data: blob:"},
      {"default-src", "'self' ipc: asset:"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"font-src", "'self' https://fonts.gstatic.com data:"},
      {"frame-src", "'self'"},
  };
  // The expected value holds eleven directives, each with its exact source text.
  EXPECT_EQ(context->security.csp, expected);
  // Every host source is in the CSP grammar: a wildcard only as the leftmost label.
  for (const auto& d : context->security.csp) {
    // The dummy directive name "x" makes parse_csp read the sources as a single directive, whose
    // sources are then split on single spaces.
    const auto parsed = shell::parse_csp("x " + d.sources);
    for (const auto& source : parsed[0].sources | std::views::split(' ')) {
      const std::string s(source.begin(), source.end());
      const auto star = s.find('*');
      if (star == std::string::npos || s.ends_with(":*")) continue;
      EXPECT_EQ(s.substr(star - 3, 5), "://*.") << s;
      // A source may hold only one star.
      EXPECT_EQ(s.find('*', star + 1), std::string::npos) << s;
    }
  }
}

TEST(AppContext, GrantsOnlyShellQueriesToTheMainWindow) {
  auto context = app_lib::build_app_context();
  ASSERT_TRUE(context);
  const auto& p = context->permissions;
  // The read-only app and window queries and event listening are granted to main.
  for (auto command : {"shell:app_name", "shell:app_version", "shell:app_identifier", "shell:window_title",
                       "shell:window_inner_size", "shell:window_outer_position", "shell:window_theme",
                       "shell:window_is_maximized", "shell:event_listen", "shell:event_unlisten"})
    EXPECT_TRUE(shell::is_granted(p, "main", command)) << command;
  // Setters, closing, an application command and an unknown name are all refused.
  for (auto command : {"shell:window_set_title", "shell:window_set_size", "shell:window_set_position",
                       "shell:window_close", "file_exists", "shell:nonsense"})
    EXPECT_FALSE(shell::is_granted(p, "main", command)) << command;
  // Grants follow the window label: a label with no grant gets nothing, even for a query that main
  // may use.
  EXPECT_FALSE(shell::is_granted(p, "other", "shell:app_name"));
}

TEST(SemVer, ParsesAndRefuses) {
  // The pre-release and build parts are kept apart, and text() joins everything back unchanged.
  auto v = shell::SemVer::parse("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->text(), "1.22.333-rc.1+build.5");
  // Refused: too few or too many numbers, an empty or non-numeric component, a leading zero, an
  // empty pre-release or build after its marker, and a leading sign.
  for (auto bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3.4", "-1.2.3"})
    EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
}

TEST(Url, ParsesAndRefuses) {
  auto u = shell::Url::parse("https://example.com:8443/a/b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  // Refused: no scheme, an empty scheme or host, a port of 99999, an empty port after the colon,
  // and a space in the scheme.
  for (auto bad : {"localhost:5173", "://x", "http://", "http://h:99999/", "http://h:/", "ht tp://h/"})
    EXPECT_FALSE(shell::Url::parse(bad)) << bad;
}

TEST(ContextThread, RunsTheBuildOnAnEightMebibyteStack) {
  size_t stack = 0;
  // The callback runs on the context thread, so it reads that thread's own stack size and name
  // before building.
  auto context = app_lib::build_context_on_thread([&]() -> app_lib::Result<shell::AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Linux limits thread names to 16 bytes including the terminator, which is the size of this
    // buffer.
    EXPECT_STREQ(name, "gen-app-context");
    return app_lib::build_app_context();
  });
  // The measured stack must equal the library's constant, which the test name gives as eight
  // mebibytes.
  EXPECT_EQ(stack, app_lib::kContextThreadStack);
  EXPECT_EQ(context.identity.product_name, "Inkvale");
}

TEST(ContextThreadDeathTest, AFailedBuildAborts) {
  // The threadsafe style re-executes the test binary for the dying statement instead of running it
  // in a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = [] { return app_lib::Result<shell::AppContext>(app_lib::fail("bad version")); };
  // The failure's own text is carried into the abort message after a fixed prefix.
  EXPECT_DEATH(app_lib::build_context_on_thread(failing), "failed to build the application context: bad version");
}

// Leaves too little address space for an 8 MiB stack, then starts the thread.
void start_without_room_for_the_stack() {
  long pages = 0;
  const long page = sysconf(_SC_PAGESIZE);
  // The first field of statm is the process's total size in pages.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit limit{};
  // Allows only the current size plus 2 MiB of address space, less than the 8 MiB the stack needs,
  // so creating the thread fails; the limit applies only in the death test's child.
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages * page + 2 * 1024 * 1024);
  setrlimit(RLIMIT_AS, &limit);
  app_lib::build_context_on_thread(app_lib::build_app_context);
}

TEST(ContextThreadDeathTest, AThreadThatCannotBeCreatedAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only this start of the abort message is checked; the system's reason that follows it may vary.
  EXPECT_DEATH(start_without_room_for_the_stack(), "unable to create thread with 8MiB stack: ");
}

// A stand-in window for the close handler, which needs only the label and the state.
class FakeWindow : public shell::Window {
 public:
  // Registers the shared state so the close handler finds it through state(); the label is always
  // main, and close does nothing.
  explicit FakeWindow(std::shared_ptr<app_lib::AppState> state) { registry_.manage(std::move(state)); }
  const std::string& label() const override { return label_; }
  const shell::StateRegistry& state() const override { return registry_; }
  std::string title() const override { return "t"; }
  void close() override {}

 private:
  std::string label_ = "main";
  shell::StateRegistry registry_;
};

// Counts live instances in a shared integer: construction adds one and destruction takes one away,
// so zero means every watcher was destroyed.
class CountedWatcher : public app_lib::state::Watcher {
 public:
  explicit CountedWatcher(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~CountedWatcher() override { --*alive_; }
  // Watching always succeeds and does nothing.
  app_lib::Result<void> watch(const std::string&, app_lib::state::RecursiveMode) override { return {}; }

 private:
  std::shared_ptr<int> alive_;
};

TEST(WindowEvents, CloseRequestClearsEveryWatcherAndWritesItsLines) {
  auto state = std::make_shared<app_lib::AppState>();
  auto alive = std::make_shared<int>(0);
  // Three watchers under distinct directories, each counted on creation.
  for (auto dir : {"/a", "/b", "/c"}) ASSERT_TRUE(state->register_watcher(dir, std::make_unique<CountedWatcher>(alive)));
  FakeWindow window(state);
  test::LogCapture log;
  // The first close request destroys all three watchers; the second finds none and reports 0.
  app_lib::handle_window_event(window, {shell::WindowEventKind::CloseRequested});
  EXPECT_EQ(*alive, 0);
  app_lib::handle_window_event(window, {shell::WindowEventKind::CloseRequested});
  const std::vector<test::LogLine> expected = {
      {Level::Info, "app_lib", "🔒 Window close requested, cleaning up..."},
      {Level::Info, "app_lib", "🧹 Cleaned up 3 file watchers"},
      {Level::Info, "app_lib", "🔒 Window close requested, cleaning up..."},
      {Level::Info, "app_lib", "🧹 Cleaned up 0 file watchers"},
  };
  std::vector<test::LogLine> written;
  // Only lines with the app_lib target are compared, so logging from other components cannot
  // disturb the check.
  for (const auto& line : log.lines())
    if (line.target == "app_lib") written.push_back(line);
  EXPECT_EQ(written, expected);
}

TEST(WindowEvents, OtherEventsChangeNothingAndWriteNothing) {
  auto state = std::make_shared<app_lib::AppState>();
  auto alive = std::make_shared<int>(0);
  ASSERT_TRUE(state->register_watcher("/a", std::make_unique<CountedWatcher>(alive)));
  FakeWindow window(state);
  test::LogCapture log;
  using K = shell::WindowEventKind;
  // Every kind except CloseRequested, each carrying a path so that FileDrop has something to act
  // on; none may remove the watcher or write a line.
  for (auto kind : {K::Resized, K::Moved, K::Focused, K::ScaleFactorChanged, K::ThemeChanged, K::FileDrop, K::Destroyed}) {
    shell::WindowEvent event{kind};
    event.paths = {"/tmp/x.md"};
    app_lib::handle_window_event(window, event);
  }
  EXPECT_EQ(*alive, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Setup, WritesItsThreeLinesAndSucceeds) {
  test::LogCapture log;
  // A minimal app whose methods answer zero, null or a default-built value, which setup must still
  // accept.
  struct NoApp : shell::App {
    int run() override { return 0; }
    void exit(int) override {}
    const shell::StateRegistry& state() const override { return registry; }
    const shell::AppContext& context() const override { return context_; }
    std::shared_ptr<shell::Handle> handle() override { return nullptr; }
    shell::Window* window(std::string_view) override { return nullptr; }
    shell::StateRegistry registry;
    shell::AppContext context_;
  } app;
  EXPECT_TRUE(app_lib::handle_setup(app));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"🚀 Inkvale starting up...", "📦 Version: 0.1.0",
                                                      "✅ Application initialized successfully"}));
}

TEST(Builder, RegistersTheStateOnceByType) {
  auto first = std::make_shared<app_lib::AppState>();
  shell::Builder builder = app_lib::make_builder(first);
  // make_builder has already registered an AppState, so a second one of the same type is refused.
  EXPECT_FALSE(builder.manage(std::make_shared<app_lib::AppState>()));
  shell::StateRegistry registry;
  EXPECT_TRUE(registry.manage(first));
  // A registry holds one value per type: the second AppState is refused, and get returns the
  // first.
  EXPECT_FALSE(registry.manage(std::make_shared<app_lib::AppState>()));
  EXPECT_EQ(registry.get<app_lib::AppState>(), first);
  // A type that was never registered gives nullptr.
  EXPECT_EQ(registry.get<int>(), nullptr);
}

}  // namespace
