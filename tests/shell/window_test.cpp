// The real window and web view on the fixture site, under a (virtual) display.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "gui.h"
#include "lib/context.h"
#include "lib/run.h"
#include "shell/assets.h"
#include "shell/testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Level = app_lib::log::Level;

// Returns the last visible toplevel with exactly this title, or nullptr. It calls GTK, so it runs
// on the main thread through Page::on_main.
GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Dereferences the lookup, so the key must exist in the fixture site.
std::string fixture_text(const std::string& key) { return *shell::AssetTable(fixture::site_assets()).get(key); }

// Both policies as directive -> sources; the order of directives carries no meaning.
std::map<std::string, std::string> by_directive(const std::string& text) {
  // If a directive repeats, the last one's sources win.
  std::map<std::string, std::string> out;
  for (auto& d : shell::parse_csp(text)) out[d.name] = d.sources;
  return out;
}

TEST(Window, OpensTitledSizedAndCentredOnTheEmbeddedPage) {
  const int code = gui::run_app({}, [](gui::Page& page) {
    // The fixture page sets firstCommand once its first command has answered, so by then its
    // scripts have run.
    ASSERT_TRUE(page.wait_for("window.fixture && window.fixture.firstCommand"));
    // GTK is called on the main thread. An ASSERT failure inside the lambda returns only from the
    // lambda.
    page.on_main([] {
      GtkWindow* window = toplevel_titled(app_lib::kWindowTitle);
      ASSERT_NE(window, nullptr);
      int width = 0, height = 0, x = 0, y = 0;
      gtk_window_get_size(window, &width, &height);
      EXPECT_EQ(width, 1400);
      EXPECT_EQ(height, 900);
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                                 gtk_widget_get_window(GTK_WIDGET(window))),
                               &area);
      // Centring is checked only when the window fits on the monitor. For a 1920x1080 monitor at
      // 0,0, the expected position is x = (1920-1400)/2 = 260 and y = (1080-900)/2 = 90, within 2
      // pixels.
      if (area.width >= width && area.height >= height) {
        gtk_window_get_position(window, &x, &y);
        EXPECT_NEAR(x, area.x + (area.width - width) / 2, 2);
        EXPECT_NEAR(y, area.y + (area.height - height) / 2, 2);
      }
      GdkPixbuf* icon = gtk_window_get_icon(window);
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    });

    // The bridge was there before the page's first script, and its first command found the state.
    auto seen = page.js("return {origin: location.origin, bridge: window.fixture.bridgeAtLoad,"
                        " inline: window.inlineWithHashRan === true, first: window.fixture.firstCommand,"
                        " root: document.getElementById('root').textContent};");
    ASSERT_TRUE(seen) << seen.error();
    // The first command reports no workspace because the default Options gives a fresh AppState
    // with none set.
    EXPECT_EQ(*seen, json({{"origin", "app://localhost"}, {"bridge", true}, {"inline", true},
                           {"first", {{"error", "No workspace configured"}}}, {"root", "fixture loaded"}}));

    // Fetches the page as the web view serves it, so its headers can be compared.
    auto served = page.js("const r = await fetch('/');"
                          "return {status: r.status, type: r.headers.get('content-type'),"
                          " csp: r.headers.get('content-security-policy'), body: await r.text()};");
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ((*served)["status"], 200);
    EXPECT_EQ((*served)["type"], "text/html");
    EXPECT_EQ((*served)["body"], fixture_text("/index.html"));
    std::string page_text = fixture_text("/index.html");
    const auto hashes = shell::AssetTable(fixture::site_assets()).hashes("/index.html");
    // The served policy must equal the app's policy combined with the page's listed hashes. It is
    // compared per directive, so the order of directives does not matter.
    EXPECT_EQ(by_directive((*served)["csp"]),
              by_directive(shell::detail::policy_for_page(app_lib::content_security_policy(), hashes, page_text)));

    // Storage is kept in the per-user data folder named after the application.
    ASSERT_TRUE(page.js("localStorage.setItem('kept', 'yes'); return true;"));
    // Polled, because the storage folder may appear only after the call returns. data_home is the
    // temporary folder set up by Homes.
    EXPECT_TRUE(gui::eventually([] {
      return g_file_test((gui::data_home() + "/" + INKVALE_APP_IDENTIFIER).c_str(), G_FILE_TEST_IS_DIR);
    }));
  });
  EXPECT_EQ(code, 0);
}

TEST(Window, ServesTheEmbeddedFilesThroughTheWebView) {
  gui::run_app({}, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    // path is what the page requests, served is the asset whose body should come back, and type is
    // the expected content-type.
    struct Case {
      std::string path, served, type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"/workspace/doc-1/edit", "/index.html", "text/html"},
        {"/assets/missing-abc123.js", "/index.html", "text/html"},
        {"/missing.svg", "/index.html", "image/svg+xml"},
        {"/assets/app.js?v=2#frag", "/assets/app.js", "text/javascript"},
        {"/about/", "/about/index.html", "text/html"},
        {"/page", "/page.html", "text/html"},
        {"/with%20space.txt", "/with space.txt", "text/plain"},
        {"/a%2Fb.txt", "/a/b.txt", "text/plain"},
        {"/assets/app.css", "/assets/app.css", "text/css"},
        {"/data.json", "/data.json", "application/json"},
        {"/font.woff2", "/font.woff2", "application/font-woff"},
    };
    // Unknown paths fall back to index.html, but the type follows the requested extension, as with
    // /missing.svg. Queries and fragments are dropped, a trailing slash adds index.html and a bare
    // name adds .html. Percent escapes, %2F included, are decoded before the lookup.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto r = page.js("const r = await fetch(" + json(c.path).dump() + ");"
                       "return {status: r.status, type: r.headers.get('content-type'),"
                       " csp: r.headers.get('content-security-policy') !== null, body: await r.text()};");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["status"], 200);
      EXPECT_EQ((*r)["type"], c.type);
      // Only HTML responses carry a policy header.
      EXPECT_EQ((*r)["csp"], c.served.ends_with(".html"));
      // Only text bodies are compared, because r.text() of a binary body need not match the stored
      // bytes.
      if (c.type.starts_with("text/")) {
        EXPECT_EQ((*r)["body"], fixture_text(c.served));
      }
    }
  });
}

TEST(Window, EnforcesThePolicy) {
  gui::run_app({}, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    // Each probe records its outcome and any violation it raises. The script expects that an
    // injected inline script with an unlisted hash does not run, that eval works, and that an
    // object and a remote frame are blocked while a same-origin frame loads. An asset: image and a
    // remote fetch should fail, and a local WebSocket should open with no violation naming it. It
    // waits up to 5 s for all four directive kinds.
    auto r = page.js(R"js(
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push({directive: e.effectiveDirective, blocked: e.blockedURI}));
      const until = async (condition) => { const end = Date.now() + 5000; while (!condition() && Date.now() < end) await new Promise((r) => setTimeout(r, 10)); };
      const saw = (prefix) => violations.some((v) => v.directive.startsWith(prefix));

      window.injected = false;
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.head.append(s);
      const evaluated = eval('1 + 1') === 2 && new Function('return 3')() === 3;

      const o = document.createElement('object');
      o.type = 'image/svg+xml';
      o.data = '/image.svg';
      document.body.append(o);

      const remoteFrame = document.createElement('iframe');
      remoteFrame.src = 'https://example.com/';
      document.body.append(remoteFrame);
      const ownFrame = document.createElement('iframe');
      const ownLoaded = new Promise((r) => { ownFrame.onload = r; });
      ownFrame.src = '/page.html';
      document.body.append(ownFrame);
      await ownLoaded;

      const asset = await new Promise((r) => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('failed'); i.src = 'asset://localhost/icon.ico'; });
      let remote;
      try { await fetch('https://api.openai.com/v1/models'); remote = 'fetched'; } catch (e) { remote = 'refused'; }
      let local;
      try { new WebSocket('ws://localhost:9/'); local = 'admitted'; } catch (e) { local = 'refused'; }

      await until(() => saw('script-src') && saw('object-src') && saw('frame-src') && saw('connect-src'));
      return {
        injected: window.injected, evaluated, asset, remote, local,
        ownFrame: ownFrame.contentDocument.body.textContent.trim(),
        script: saw('script-src'), object: saw('object-src'), frame: saw('frame-src'), connect: saw('connect-src'),
        localBlocked: violations.some((v) => String(v.blocked).startsWith('ws://localhost')),
      };
    )js");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"injected", false}, {"evaluated", true}, {"asset", "failed"}, {"remote", "refused"},
                        {"local", "admitted"}, {"ownFrame", "page"}, {"script", true}, {"object", true},
                        {"frame", true}, {"connect", true}, {"localBlocked", false}})) << r->dump();
  });
}

TEST(Bridge, CarriesCommandsAndTheirAnswers) {
  test::TempDir tmp;
  tmp.write("a.md", "# a");
  gui::Options options;
  // The workspace holds a.md, which the page then asks about.
  ASSERT_TRUE(options.state->set_workspace_path(tmp.path()));
  gui::run_app(options, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    const std::string file = json(tmp / "a.md").dump();
    std::string script = R"js(
      const H = window.__INKVALE_HOST__;
      const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
      const many = await Promise.all(Array.from({length: 40}, () => H.invoke('file_exists', {path: FILE})));
      return {
        found: await settle(H.invoke('file_exists', {path: FILE})),
        missing: await settle(H.invoke('file_exists', {path: FILE + '.gone', extra: 1})),
        unknown: await settle(H.invoke('file_exist', {path: FILE})),
        capital: await settle(H.invoke('File_exists', {path: FILE})),
        noKey: await settle(H.invoke('file_exists', {})),
        wrongType: await settle(H.invoke('file_exists', {path: 7})),
        raw: await settle(H.invoke('file_exists', new Uint8Array([1, 2, 3]))),
        many: many.every((v) => v === true) && many.length,
      };
    )js";
    // Replaces every FILE with the JSON-quoted path, making it a string literal. For example, FILE
    // + '.gone' becomes that string plus '.gone'.
    for (size_t at; (at = script.find("FILE")) != std::string::npos;) script.replace(at, 4, file);
    auto r = page.js(script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["found"], json({{"value", true}}));
    EXPECT_EQ((*r)["missing"], json({{"value", false}}));
    // Command names match exactly, so both a near name and a different case are unknown.
    EXPECT_EQ((*r)["unknown"], json({{"error", "command file_exist not found"}}));
    EXPECT_EQ((*r)["capital"], json({{"error", "command File_exists not found"}}));
    // Argument errors name the key and the command. The missing case shows that an extra key such
    // as `extra` is ignored.
    EXPECT_EQ((*r)["noKey"],
              json({{"error", "invalid args `path` for command `file_exists`: command file_exists missing required key path"}}));
    EXPECT_EQ((*r)["wrongType"],
              json({{"error", "invalid args `path` for command `file_exists`: invalid type: integer `7`, expected a string"}}));
    EXPECT_EQ((*r)["raw"], json({{"error", "invalid args `path` for command `file_exists`: the request carried raw "
                                           "bytes instead of a JSON object of arguments"}}));
    // many is 40 only if all 40 concurrent calls answered true; any false answer makes it false.
    EXPECT_EQ((*r)["many"], 40);
  });
}

TEST(Bridge, DeliversEmittedEventsToEveryListener) {
  gui::run_app({}, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    ASSERT_TRUE(page.js(R"js(
      const H = window.__INKVALE_HOST__;
      window.got = [];
      window.stopA = await H.listen('file-changed', (e) => got.push(['a', e.event, e.payload]));
      await H.listen('file-changed', (e) => got.push(['b', e.event, e.payload]));
      return true;
    )js"));
    // The non-ASCII path checks that the payload arrives byte for byte.
    const json payload = {{"path", "/w/n\u00e9e.md"}, {"event_type", "created"}, {"timestamp", "2024-01-02T03:04:05+00:00"}};
    // Emitted from a thread of its own, as the watcher threads do.
    app_lib::ShellHost host(page.handle);
    // Joined before polling, so the emit has already returned when the page is checked.
    std::thread([&] { EXPECT_TRUE(host.emit("file-changed", payload.dump())); }).join();
    ASSERT_TRUE(page.wait_for("got.length >= 2"));
    EXPECT_EQ(*page.js("return got;"), json({{"a", "file-changed", payload}, {"b", "file-changed", payload}}));

    // stopA removes listener a, so only b should receive from here on.
    ASSERT_TRUE(page.js("await stopA(); return true;"));
    // Emitting an event nobody listens to still reports success.
    EXPECT_TRUE(host.emit("other-event", "1"));  // nobody listens
    EXPECT_TRUE(host.emit("file-changed", "{\"n\":2}"));
    ASSERT_TRUE(page.wait_for("got.length >= 3"));
    EXPECT_EQ(*page.js("return got.slice(2);"), json({{"b", "file-changed", {{"n", 2}}}}));

    // A payload that is not JSON is refused before it reaches the page, and so is an event name
    // containing a quote.
    auto refused = host.emit("file-changed", "alert(1)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the event payload is not valid JSON");
    EXPECT_FALSE(host.emit("file-changed\");alert(1);//", "{}"));
  });
}

// Granted shell queries answer. The setter and close are refused with the permission error for
// window "main", and an unknown shell command gets the not-found error.
TEST(Bridge, AnswersGrantedShellQueriesAndRefusesTheRest) {
  gui::run_app({}, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    auto r = page.js(R"js(
      const H = window.__INKVALE_HOST__;
      const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
      return {
        name: await settle(H.invoke('shell:app_name')),
        version: await settle(H.invoke('shell:app_version')),
        title: await settle(H.invoke('shell:window_title')),
        size: await settle(H.invoke('shell:window_inner_size')),
        setTitle: await settle(H.invoke('shell:window_set_title', {title: 'changed'})),
        close: await settle(H.invoke('shell:window_close')),
        made_up: await settle(H.invoke('shell:window_explode')),
        titleAfter: await settle(H.invoke('shell:window_title')),
      };
    )js");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["name"], json({{"value", "Inkvale"}}));
    EXPECT_EQ((*r)["version"], json({{"value", "0.1.0"}}));
    EXPECT_EQ((*r)["title"], json({{"value", app_lib::kWindowTitle}}));
    EXPECT_EQ((*r)["size"], json({{"value", {{"width", 1400}, {"height", 900}}}}));
    EXPECT_EQ((*r)["setTitle"], json({{"error", shell::command_not_allowed("shell:window_set_title", "main")}}));
    EXPECT_EQ((*r)["close"], json({{"error", shell::command_not_allowed("shell:window_close", "main")}}));
    EXPECT_EQ((*r)["made_up"], json({{"error", shell::command_not_found("shell:window_explode")}}));
    // The refused set_title left the title unchanged.
    EXPECT_EQ((*r)["titleAfter"], json({{"value", app_lib::kWindowTitle}}));
  });
}

TEST(Bridge, IsAbsentOnOtherOriginsWhichTheHostRefuses) {
  std::atomic<int> calls{0};
  gui::Options options;
  // Wraps the default handler so the test can count every command the host dispatches.
  options.command = [&](shell::Invocation invocation, shell::App& app) {
    ++calls;
    return app_lib::invoke_command(std::move(invocation), app);
  };
  gui::run_app(options, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    // load_html is a GTK call, so it runs on the main thread.
    page.on_main([&] {
      shell::testing::load_html(page.app, "main", "<!doctype html><p>remote</p>", "http://remote.example/");
    });
    ASSERT_TRUE(page.wait_for("location.origin === 'http://remote.example'"));
    auto r = page.js(R"js(
      let answer;
      try {
        const response = await fetch('ipc://localhost/file_exists', {method: 'POST', body: '{"path": "/"}'});
        answer = 'status ' + response.status;
      } catch (e) { answer = 'rejected'; }
      return {bridge: typeof window.__INKVALE_HOST__, answer};
    )js");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["bridge"], "undefined");
    // From another origin, the ipc request may either fail or return any status other than 200.
    EXPECT_NE((*r)["answer"], "status 200");
  });
  EXPECT_EQ(calls.load(), 1);  // only the fixture page's own first command
}

// A watcher that only counts its live instances through a shared counter, so the test can see when
// the state destroys them.
class CountedWatcher : public app_lib::state::Watcher {
 public:
  explicit CountedWatcher(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  // The decrement on destruction is what shows that the watchers were cleared.
  ~CountedWatcher() override { --*alive_; }
  // Accepts every watch without doing anything.
  app_lib::Result<void> watch(const std::string&, app_lib::state::RecursiveMode) override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

TEST(Window, ACloseRequestClearsTheWatchersAndEndsTheLoop) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  gui::Options options;
  for (auto dir : {"/w/one", "/w/two"})
    ASSERT_TRUE(options.state->register_watcher(dir, std::make_unique<CountedWatcher>(alive)));
  test::LogCapture log;
  const int code = gui::run_app(options, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    EXPECT_EQ(alive->load(), 2);
    // What the window manager's close button sends.
    page.on_main([&] {
      // gdk_event_free drops the event's reference to its window, hence the g_object_ref when the
      // window is set.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      GtkWindow* window = toplevel_titled(app_lib::kWindowTitle);
      ASSERT_NE(window, nullptr);
      event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
      gtk_main_do_event(event);
      gdk_event_free(event);
    });
  });
  EXPECT_EQ(code, 0);
  // Every watcher has been destroyed by the time run_app returns.
  EXPECT_EQ(alive->load(), 0);
  std::vector<std::string> lines;
  // Keeps only the info lines of the app_lib target, in order.
  for (const auto& line : log.lines())
    if (line.target == "app_lib" && line.level == Level::Info) lines.push_back(line.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"🚀 Inkvale starting up...", "📦 Version: 0.1.0",
                                             "✅ Application initialized successfully",
                                             "🔒 Window close requested, cleaning up...",
                                             "🧹 Cleaned up 2 file watchers"}));
}

// Returns the last visible file chooser dialog among the toplevels, or nullptr; it must run on the
// main thread.
GtkFileChooserDialog* open_chooser() {
  GtkFileChooserDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER_DIALOG(l->data);
  g_list_free(all);
  return found;
}

TEST(FolderPicker, IsAModalFolderChooserAnsweredOnTheMainThread) {
  test::TempDir tmp;
  const std::string chosen = tmp.mkdir("chosen");
  gui::run_app({}, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    app_lib::ShellHost host(page.handle);
    struct Case {
      GtkResponseType response;
      std::optional<std::string> answer;
    } cases[] = {{GTK_RESPONSE_ACCEPT, chosen}, {GTK_RESPONSE_CANCEL, std::nullopt}};
    for (const auto& c : cases) {
      // Starts as "unset" so that a pick_folder that never assigns is told apart from nullopt.
      std::optional<std::string> answer = "unset";
      // pick_folder blocks this worker until the dialog is answered, while the dialog itself runs
      // on the main thread.
      std::thread worker([&] { answer = host.pick_folder("Select Workspace Folder"); });
      GtkFileChooserDialog* dialog = nullptr;
      // Polls from the driver thread and looks for the dialog on the main thread each time.
      EXPECT_TRUE(gui::eventually([&] {
        page.on_main([&] { dialog = open_chooser(); });
        return dialog != nullptr;
      }));
      page.on_main([&] {
        ASSERT_NE(dialog, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select Workspace Folder");
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        // The chooser has no parent window.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        gtk_file_chooser_set_current_folder(chooser, chosen.c_str());
      });
      // The chooser loads the folder on its own time; then the user presses the button.
      EXPECT_TRUE(gui::eventually([&] {
        bool there = false;
        page.on_main([&] {
          gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          there = current && chosen == current;
          g_free(current);
        });
        return there;
      }));
      // Clicks the dialog's button for this response, as a user would, which lets the worker
      // return.
      page.on_main([&] { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.response))); });
      worker.join();
      // value_or prints the answer when the comparison fails.
      EXPECT_EQ(answer, c.answer) << answer.value_or("<none>");
    }

    // A picker still open when the application ends answers a cancel.
    std::optional<std::string> late = "unset";
    std::thread worker([&] { late = host.pick_folder("Select Workspace Folder"); });
    EXPECT_TRUE(gui::eventually([&] {
      bool open = false;
      page.on_main([&] { open = open_chooser() != nullptr; });
      return open;
    }));
    // Ending the loop with the picker still open makes pick_folder return nullopt, and the join
    // shows that it returns at all.
    page.on_main([&] { page.app.exit(0); });
    worker.join();
    EXPECT_EQ(late, std::nullopt);
  });
}

}  // namespace

namespace {

// The whole road: the page picks its workspace in the native chooser, watches
// it, and an outside change of a Markdown file reaches both of its listeners.
TEST(Bridge, AnOutsideChangeInAWatchedWorkspaceReachesThePage) {
  test::TempDir tmp;
  const std::string workspace = tmp.mkdir("ws");
  test::LogCapture log;
  gui::run_app({}, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    // Both listeners are set up first. The folder request is left pending, and its outcome goes
    // into picked.
    ASSERT_TRUE(page.js(R"js(
      const H = window.__INKVALE_HOST__;
      window.changes = [];
      await H.listen('file-changed', (e) => changes.push(['a', e.payload]));
      await H.listen('file-changed', (e) => changes.push(['b', e.payload]));
      window.picked = null;
      H.invoke('select_workspace_folder').then((v) => { picked = {value: v}; }, (e) => { picked = {error: e}; });
      return true;
    )js"));
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(gui::eventually([&] {
      page.on_main([&] { dialog = open_chooser(); });
      return dialog != nullptr;
    }));
    // The chooser must show the workspace before accept is pressed, or it would answer another
    // folder.
    page.on_main([&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), workspace.c_str()); });
    ASSERT_TRUE(gui::eventually([&] {
      bool there = false;
      page.on_main([&] {
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        there = current && workspace == current;
        g_free(current);
      });
      return there;
    }));
    page.on_main([&] { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))); });
    // picked becomes non-null once select_workspace_folder settles.
    ASSERT_TRUE(page.wait_for("picked"));
    EXPECT_EQ(*page.js("return picked;"), json({{"value", workspace}}));

    auto watched = page.js("return await window.__INKVALE_HOST__.invoke('watch_directory', {directoryPath: " +
                           json(workspace).dump() + "});");
    ASSERT_TRUE(watched) << watched.error();
    // watch_directory answers null on success.
    EXPECT_EQ(*watched, nullptr);
    // Only the Markdown file should reach the listeners; the .txt file checks the filter.
    tmp.write("ws/new.md", "# new");
    tmp.write("ws/ignored.txt", "x");
    ASSERT_TRUE(page.wait_for("changes.some((c) => c[1].event_type === 'created')"));
    auto changes = page.js("return changes.filter((c) => c[1].event_type === 'created');");
    ASSERT_TRUE(changes);
    // One created event for each listener, a before b, in the order they were added.
    ASSERT_EQ(changes->size(), 2u);
    for (const auto& [who, change] : {std::pair{"a", (*changes)[0]}, std::pair{"b", (*changes)[1]}}) {
      EXPECT_EQ(change[0], who);
      EXPECT_EQ(change[1]["path"], workspace + "/new.md");
      // Timestamps carry a +00:00 offset.
      EXPECT_TRUE(change[1]["timestamp"].get<std::string>().ends_with("+00:00"));
    }
    EXPECT_FALSE(*page.js("return changes.some((c) => c[1].path.endsWith('.txt'));"));
  });
  // The single watcher added by watch_directory is cleaned up when the app ends.
  EXPECT_TRUE(log.has(Level::Info, "app_lib", "🧹 Cleaned up 1 file watchers"));
}

}  // namespace
