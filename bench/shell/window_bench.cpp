// Costs seen by the page, each against a bare baseline in the same run:
//  - a command round trip page -> host -> page (small, and a 10 MB answer)
//    against a bare echo answered at once over the same transport;
//  - a cold start to the page's first script against a bare WebKitGTK window
//    on the same page.
// Needs a display (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/context.h"
#include "lib/run.h"
#include "lib/window_events.h"
#include "shell/testing.h"
#include "support/ratio_reporter.h"
#include "utils/text.h"

extern char** environ;

namespace bench {
const shell::EmbeddedAssets& site_assets();
}

namespace {

constexpr int kReadyFd = 3;

// --- the child of a cold start ---------------------------------------------

void signal_ready() {
  const char byte = 'r';
  if (write(kReadyFd, &byte, 1) != 1) std::_Exit(3);
}

int host_child() {
  auto state = std::make_shared<app_lib::AppState>();
  shell::Builder builder = app_lib::make_builder(state);
  builder.invoke_handler([](shell::Invocation invocation, shell::App& app) {
    if (invocation.command == "bench_ready") {
      signal_ready();
      invocation.respond(std::string("null"));
      return true;
    }
    return app_lib::invoke_command(std::move(invocation), app);
  });
  auto context = app_lib::build_context_on_thread([] { return app_lib::make_app_context(bench::site_assets()); });
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  return (*app)->run();
}

void bare_finish(WebKitURISchemeRequest* request, const std::string& body, const char* type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

int bare_child() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        auto body = shell::AssetTable(bench::site_assets()).get(path);
        bare_finish(request, body.value_or(""), path.ends_with(".js") ? "text/javascript" : "text/html");
      },
      nullptr, nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer) {
        signal_ready();
        bare_finish(request, "null", "application/json");
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
  gtk_main();
  return 0;
}

// --- the parent ------------------------------------------------------------

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void BM_ColdStartToFirstScript(benchmark::State& state) {
  const char* mode = state.range(0) == 0 ? "bare" : "host";
  const std::string exe = self_path();
  for (auto _ : state) {
    char dir_template[] = "/tmp/inkvale-bench-XXXXXX";
    const std::string home = mkdtemp(dir_template);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_")) env_text.emplace_back(*e);
    env_text.push_back("XDG_DATA_HOME=" + home + "/data");
    env_text.push_back("XDG_CACHE_HOME=" + home + "/cache");
    env_text.push_back("XDG_CONFIG_HOME=" + home + "/config");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string a0 = exe, a1 = "--cold-start-child", a2 = mode;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return state.SkipWithError("spawn failed");
    }
    pollfd p{fds[0], POLLIN, 0};
    char byte = 0;
    const bool ready = poll(&p, 1, 30000) == 1 && read(fds[0], &byte, 1) == 1;
    const auto end = std::chrono::steady_clock::now();
    close(fds[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(home);
    if (!ready) return state.SkipWithError("the page's first script did not run in time");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetLabel(mode);
}

struct Bench {
  shell::App* app = nullptr;
  std::shared_ptr<shell::Handle> handle;
  std::string small_file, big_file, big_answer;

  nlohmann::json js(const std::string& body) {
    auto promise = std::make_shared<std::promise<app_lib::Result<std::string>>>();
    auto future = promise->get_future();
    handle->post([this, body, promise] {
      shell::testing::call_javascript(*app, "main", body, [promise](auto r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return nullptr;
    auto text = future.get();
    return text ? nlohmann::json::parse(*text) : nlohmann::json(nullptr);
  }
};
Bench* g_bench = nullptr;

// One iteration: `calls` sequential round trips timed by the page's clock.
void round_trips(benchmark::State& state, const std::string& command, const nlohmann::json& args, int calls) {
  const std::string body = "const H = window.__INKVALE_HOST__; const t0 = performance.now();"
                           "for (let i = 0; i < " + std::to_string(calls) + "; i++) await H.invoke(" +
                           nlohmann::json(command).dump() + ", " + args.dump() + ");"
                           "return performance.now() - t0;";
  for (auto _ : state) {
    auto ms = g_bench->js(body);
    if (!ms.is_number()) return state.SkipWithError("the page did not answer");
    state.SetIterationTime(ms.get<double>() / 1000.0 / calls);
  }
}

void BM_RoundTripSmall_BareEcho(benchmark::State& s) { round_trips(s, "bench_echo", {{"path", g_bench->small_file}}, 50); }
void BM_RoundTripSmall_Host(benchmark::State& s) { round_trips(s, "file_exists", {{"path", g_bench->small_file}}, 50); }
void BM_RoundTrip10MB_BareEcho(benchmark::State& s) { round_trips(s, "bench_big", {{"filePath", g_bench->big_file}}, 2); }
void BM_RoundTrip10MB_Host(benchmark::State& s) { round_trips(s, "load_document_from_file", {{"filePath", g_bench->big_file}}, 2); }

BENCHMARK(BM_RoundTripSmall_BareEcho)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSmall_Host)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip10MB_BareEcho)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip10MB_Host)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToFirstScript)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--cold-start-child") == 0)
    return std::strcmp(argv[2], "host") == 0 ? host_child() : bare_child();

  benchmark::Initialize(&argc, argv);
  char dir_template[] = "/tmp/inkvale-bench-XXXXXX";
  const std::string home = mkdtemp(dir_template);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);

  Bench bench;
  g_bench = &bench;
  bench.small_file = home + "/small.md";
  bench.big_file = home + "/big.md";
  std::ofstream(bench.small_file) << "# small\n";
  {
    std::string content;
    while (content.size() < 10 * 1000 * 1000) content += "A line of Markdown text that fills the document. ";
    std::ofstream(bench.big_file) << content;
    bench.big_answer = app_lib::text::json_quote(content);
  }

  auto state = std::make_shared<app_lib::AppState>();
  if (!state->set_workspace_path(home)) return 1;
  shell::Builder builder;
  builder.manage(state);
  builder.setup(app_lib::handle_setup).on_window_event(app_lib::handle_window_event);
  builder.invoke_handler([&bench](shell::Invocation invocation, shell::App& app) {
    // The bare echo: answered at once on the main thread, no worker, no parsing.
    if (invocation.command == "bench_echo") {
      invocation.respond(invocation.body);
      return true;
    }
    if (invocation.command == "bench_big") {
      invocation.respond(bench.big_answer);
      return true;
    }
    if (invocation.command == "bench_ready") {
      invocation.respond(std::string("null"));
      return true;
    }
    return app_lib::invoke_command(std::move(invocation), app);
  });
  auto context = app_lib::make_app_context(bench::site_assets());
  if (!context) return 1;
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  bench.app = app->get();
  bench.handle = (*app)->handle();

  std::thread driver([&] {
    nlohmann::json ready;
    for (int i = 0; i < 200 && ready != true; ++i)
      ready = bench.js("await new Promise((r) => setTimeout(r, 50)); return window.benchReady === true;");
    bench::RatioReporter reporter;
    if (ready == true) {
      benchmark::RunSpecifiedBenchmarks(&reporter);
      std::cout << "\nhost / bare baseline (same run):" << std::endl;
      reporter.print_ratio("  round trip, small answer", "BM_RoundTripSmall_Host", "BM_RoundTripSmall_BareEcho");
      reporter.print_ratio("  round trip, 10 MB answer", "BM_RoundTrip10MB_Host", "BM_RoundTrip10MB_BareEcho");
      reporter.print_ratio("  cold start to the page's first script", "BM_ColdStartToFirstScript/1",
                           "BM_ColdStartToFirstScript/0");
    }
    bench.handle->post([&] { bench.app->exit(0); });
  });
  const int code = (*app)->run();
  driver.join();
  app->reset();
  std::filesystem::remove_all(home);
  benchmark::Shutdown();
  return code;
}
