// What the page sees of the host, against a bare WebKitGTK window (its own
// small executable, no host code) on the same page script. Each run starts a
// fresh host window and a fresh bare window and measures them in turn, slice
// by slice, so both see the same machine; the medians of the runs are compared:
//  - one small command, sequential: p50 and p99 per call;
//  - 64 small commands in flight: time per call;
//  - both again with the host's call answered at once by the shell on its main
//    thread (no worker, no command): the shell's own transport; and once more
//    answered from a worker of the commands' pool, with no command run: the
//    hop every command takes;
//  - ten loads of a 10 MB Markdown document: time per load, and the window
//    process's memory (peak and at the last answer, then a second later)
//    above its idle size, with its web process's beside it;
//  - a folder listing of 1k, 10k and 100k entries (bare: the same JSON array);
//  - a cold start to the page's first script.
// Needs a display (xvfb-run -a). `--runs N` sets the runs of each kind (5).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "lib/context.h"
#include "lib/dispatch.h"
#include "lib/run.h"
#include "shell/testing.h"
#include "utils/text.h"

extern char** environ;

namespace bench {
const shell::EmbeddedAssets& site_assets();
}

namespace {

namespace control = bench::control;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// --- the host window process ----------------------------------------------

int host_child(const std::string& workspace) {
  auto state = std::make_shared<app_lib::AppState>();
  if (!state->set_workspace_path(workspace)) return 2;
  shell::Builder builder = app_lib::make_builder(state);
  builder.invoke_handler([](shell::Invocation invocation, shell::App& app) {
    if (invocation.command == "bench_ready") {
      control::signal_ready();
      invocation.respond(std::string("null"));
      return true;
    }
    // The shell's own part of a call: answered at once on the main thread, no worker.
    if (invocation.command == "bench_echo") {
      invocation.respond(std::string("true"));
      return true;
    }
    // The same, answered from a worker of the commands' pool: the hop every command takes.
    if (invocation.command == "bench_worker_echo") {
      app_lib::spawn([respond = std::move(invocation.respond)] { respond(std::string("true")); });
      return true;
    }
    return app_lib::invoke_command(std::move(invocation), app);
  });
  auto context = app_lib::build_context_on_thread([] { return app_lib::make_app_context(bench::site_assets()); });
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  shell::App* running = app->get();
  control::serve(
      [running](std::string script, control::Reply reply) {
        shell::testing::call_javascript(*running, "main", std::move(script), [reply](app_lib::Result<std::string> r) {
          reply(r ? control::reply_ok(*r) : control::reply_error(r.error()));
        });
      },
      [running] { running->exit(0); });
  return (*app)->run();
}

// --- the parent -------------------------------------------------------------

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "window benchmark: " << what << std::endl;
    std::exit(1);
  }
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Files {
  std::string root, workspace, answers, small, big;
  std::vector<int> listings = {1000, 10000, 100000};
  std::string listing(int n) const { return workspace + "/listing-" + std::to_string(n); }
};

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(out.good(), "cannot write " + path);
}

// The workspace and, for the bare window, the host's own answers to the same calls.
Files make_files() {
  Files f;
  char dir_template[] = "/tmp/inkvale-window-bench-XXXXXX";
  check(mkdtemp(dir_template) != nullptr, "mkdtemp");
  f.root = dir_template;
  f.workspace = f.root + "/workspace";
  f.answers = f.root + "/answers";
  std::filesystem::create_directories(f.workspace);
  std::filesystem::create_directories(f.answers);
  f.small = f.workspace + "/small.md";
  f.big = f.workspace + "/big.md";
  write_file(f.small, "# small\n");
  std::string content;
  content.reserve(10 * 1000 * 1000 + 100);
  for (int line = 0; content.size() < 10 * 1000 * 1000; ++line)
    content += "Line " + std::to_string(line) + " of a long Markdown document, with \"quotes\" and a tab\there.\n";
  write_file(f.big, content);
  write_file(f.answers + "/small.json", "true");
  write_file(f.answers + "/document.json", app_lib::text::json_quote(content));

  const app_lib::Command* list = nullptr;
  for (const auto& c : app_lib::command_table())
    if (c.name == "list_workspace_files") list = &c;
  check(list != nullptr, "no list_workspace_files command");
  auto state = std::make_shared<app_lib::AppState>();
  check(state->set_workspace_path(f.workspace).has_value(), "workspace");
  for (int n : f.listings) {
    const std::string folder = f.listing(n);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < n; ++i) {
      const int fd = ::open((folder + "/Note " + std::to_string(i * 7919 % n) + ".md").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      check(fd >= 0, "cannot create a listing file");
      ::close(fd);
    }
    auto answer = list->run(app_lib::JsonBody{json({{"workspacePath", folder}}).dump()}, {state, nullptr});
    check(answer.has_value(), "listing failed");
    write_file(f.answers + "/listing-" + std::to_string(n) + ".json", *answer);
  }
  return f;
}

enum class Kind { Host, Bare };
const char* name(Kind k) { return k == Kind::Host ? "host" : "bare"; }

// One window process: its own per-user folders, the control pipe, and its end.
class Child {
 public:
  Child(Kind kind, const Files& files) : kind_(kind) {
    home_ = files.root + "/home-" + std::to_string(counter_++);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_")) env_text.emplace_back(*e);
    for (auto part : {"DATA", "CACHE", "CONFIG"}) env_text.push_back(std::string("XDG_") + part + "_HOME=" + home_ + "/" + part);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args;
    if (kind == Kind::Host)
      args = {self_path(), "--host-child", files.workspace};
    else
      args = {BENCH_BARE_WINDOW, BENCH_SITE_DIR, files.answers};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int to_child[2], from_child[2];
    check(pipe2(to_child, O_CLOEXEC) == 0 && pipe2(from_child, O_CLOEXEC) == 0, "pipe");
    std::filesystem::create_directories(home_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], control::kFromParent);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], control::kToParent);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (home_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    check(rc == 0, "cannot start the window process");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close(to_);  // the child quits its loop on end of file
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(from_);
    std::filesystem::remove_all(home_);
  }

  // Seconds from the start to the page's first script, or nothing.
  std::optional<double> wait_ready() {
    auto message = control::read_message(from_, 60000);
    if (!message || *message != "ready") return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - started_).count();
  }

  json js(const std::string& body) {
    check(control::write_message(to_, body), std::string(name(kind_)) + ": the window process is gone");
    auto reply = control::read_message(from_, 300000);
    check(reply.has_value(), std::string(name(kind_)) + ": no answer to a script");
    json parsed = json::parse(*reply);
    check(parsed.contains("ok"), std::string(name(kind_)) + ": " + parsed.value("error", std::string("?")));
    return parsed["ok"];
  }

  pid_t pid() const { return pid_; }
  std::string errors() const {
    std::ifstream in(home_ + "/stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  Kind kind_;
  std::string home_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  Clock::time_point started_;
};

// --- memory of a process and its web process ---------------------------------

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The web process under `pid` (WebKit starts it, possibly inside a sandbox helper).
pid_t web_process_of(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> comm;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    std::getline(in, text);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(id));
    comm[std::stoi(id)] = text.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (comm[c].starts_with("WebKitWebProces")) return c;
      todo.push_back(c);
    }
  }
  return -1;
}

// --- one run ----------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

using Figures = std::map<std::string, double>;

// Both windows of a run, measured slice by slice in turn, so that both see the
// same machine.
std::map<Kind, Figures> measure(Child& host, Child& bare, const Files& f) {
  std::map<Kind, Figures> out;
  using Turn = std::pair<Kind, Child*>;
  const std::array<Turn, 2> both = {Turn{Kind::Host, &host}, Turn{Kind::Bare, &bare}};
  auto in_turn = [&](int i) { return i % 2 ? std::array<Turn, 2>{both[1], both[0]} : both; };
  const std::string small = json({{"path", f.small}, {"bench", "small"}}).dump();

  std::map<Kind, std::vector<double>> times, wide;
  for (auto [kind, child] : both) child->js("await bench.sequential('file_exists', " + small + ", 300); return true;");
  for (int slice = 0; slice < 10; ++slice)
    for (auto [kind, child] : in_turn(slice)) {
      std::vector<double> t = child->js("return await bench.sequential('file_exists', " + small + ", 200);");
      times[kind].insert(times[kind].end(), t.begin(), t.end());
    }
  for (auto [kind, child] : both) child->js("return await bench.inFlight('file_exists', " + small + ", 64, 5);");
  for (int slice = 0; slice < 10; ++slice)
    for (auto [kind, child] : in_turn(slice))
      wide[kind].push_back(child->js("return await bench.inFlight('file_exists', " + small + ", 64, 10);"));
  // The host's transport alone: the same call answered by the shell's main
  // thread; then answered from a worker, with no command run.
  for (const auto& [label, host_command] : {std::pair{"shell only", "bench_echo"}, {"worker hop only", "bench_worker_echo"}}) {
    std::map<Kind, std::vector<double>> echo, echo_wide;
    const std::map<Kind, std::string> echo_command = {{Kind::Host, host_command}, {Kind::Bare, "file_exists"}};
    for (int slice = 0; slice < 6; ++slice)
      for (auto [kind, child] : in_turn(slice)) {
        const std::string command = "'" + echo_command.at(kind) + "'";
        std::vector<double> t = child->js("return await bench.sequential(" + command + ", " + small + ", 200);");
        echo[kind].insert(echo[kind].end(), t.begin(), t.end());
        echo_wide[kind].push_back(child->js("return await bench.inFlight(" + command + ", " + small + ", 64, 10);"));
      }
    for (auto [kind, child] : both) {
      out[kind][std::string(label) + ": small p50 ms"] = percentile(echo[kind], 0.50);
      out[kind][std::string(label) + ": 64 in flight ms/call"] = median(echo_wide[kind]);
    }
  }
  for (auto [kind, child] : both) {
    out[kind]["small p50 ms"] = percentile(times[kind], 0.50);
    out[kind]["small p99 ms"] = percentile(times[kind], 0.99);
    out[kind]["64 in flight ms/call"] = median(wide[kind]);
  }

  // Ten loads each, in turn; each window's memory is its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<Kind, long> idle, web_idle;
  std::map<Kind, pid_t> web;
  for (auto [kind, child] : both) {
    web[kind] = web_process_of(child->pid());
    idle[kind] = status_kib(child->pid(), "VmRSS");
    web_idle[kind] = web[kind] >= 0 ? status_kib(web[kind], "VmRSS") : -1;
    reset_peak(child->pid());
    if (web[kind] >= 0) reset_peak(web[kind]);
  }
  const std::string document = json({{"filePath", f.big}, {"bench", "document"}}).dump();
  std::map<Kind, std::vector<double>> loads;
  std::map<Kind, long> at_last;
  for (int i = 0; i < 10; ++i)
    for (auto [kind, child] : in_turn(i)) {
      json r = child->js("return await bench.once('load_document_from_file', " + document + ");");
      check(r["size"].get<double>() >= 10e6, "the document did not come back whole");
      loads[kind].push_back(r["ms"]);
      at_last[kind] = status_kib(child->pid(), "VmRSS");
    }
  for (auto [kind, child] : both) {
    const long peak = status_kib(child->pid(), "VmHWM");
    Figures& o = out[kind];
    o["10 MB load ms"] = median(loads[kind]);
    o["RSS idle MB"] = idle[kind] / 1024.0;
    o["RSS growth peak MB"] = (peak - idle[kind]) / 1024.0;
    o["RSS growth at last answer MB"] = (at_last[kind] - idle[kind]) / 1024.0;
    if (web[kind] >= 0) {
      o["web process RSS growth peak MB"] = (status_kib(web[kind], "VmHWM") - web_idle[kind]) / 1024.0;
      o["both RSS growth peak MB"] = o["RSS growth peak MB"] + o["web process RSS growth peak MB"];
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto [kind, child] : both) out[kind]["RSS growth 1 s later MB"] = (status_kib(child->pid(), "VmRSS") - idle[kind]) / 1024.0;

  for (int n : f.listings) {
    const std::string args = json({{"workspacePath", f.listing(n)}, {"bench", "listing-" + std::to_string(n)}}).dump();
    const int calls = n >= 100000 ? 3 : n >= 10000 ? 10 : 30;
    std::map<Kind, std::vector<double>> ms;
    for (auto [kind, child] : both) {
      json first = child->js("return await bench.once('list_workspace_files', " + args + ");");
      check(first["size"] == n, "the listing did not come back whole");
    }
    for (int i = 0; i < calls; ++i)
      for (auto [kind, child] : in_turn(i))
        ms[kind].push_back(child->js("return (await bench.once('list_workspace_files', " + args + ")).ms;"));
    for (auto [kind, child] : both) out[kind]["listing " + std::to_string(n / 1000) + "k ms"] = median(ms[kind]);
  }
  return out;
}

void print_row(const std::string& label, const Figures& host, const Figures& bare, const std::string& key) {
  auto h = host.find(key), b = bare.find(key);
  if (h == host.end() || b == bare.end()) return;
  char line[200];
  if (b->second > 0)
    std::snprintf(line, sizeof line, "  %-38s host %10.3f   bare %10.3f   %.2fx", label.c_str(), h->second, b->second,
                  h->second / b->second);
  else
    std::snprintf(line, sizeof line, "  %-38s host %10.3f   bare %10.3f", label.c_str(), h->second, b->second);
  std::cout << line << std::endl;
}

const std::vector<std::string> kKeys = {"small p50 ms",
                                        "small p99 ms",
                                        "64 in flight ms/call",
                                        "shell only: small p50 ms",
                                        "shell only: 64 in flight ms/call",
                                        "worker hop only: small p50 ms",
                                        "worker hop only: 64 in flight ms/call",
                                        "10 MB load ms",
                                        "RSS idle MB",
                                        "RSS growth peak MB",
                                        "RSS growth at last answer MB",
                                        "RSS growth 1 s later MB",
                                        "web process RSS growth peak MB",
                                        "both RSS growth peak MB",
                                        "listing 1k ms",
                                        "listing 10k ms",
                                        "listing 100k ms",
                                        "cold start ms"};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--host-child") == 0) return host_child(argv[2]);
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  signal(SIGPIPE, SIG_IGN);

  const Files files = make_files();
  std::map<Kind, std::vector<Figures>> all;
  for (int run = 0; run < runs; ++run) {
    // Cold starts alternate, and the first of each pair alternates too.
    const Kind order[2] = {run % 2 ? Kind::Bare : Kind::Host, run % 2 ? Kind::Host : Kind::Bare};
    std::map<Kind, Figures> pair;
    {
      Child host(Kind::Host, files), bare(Kind::Bare, files);
      for (Child* child : {&host, &bare}) check(child->wait_ready().has_value(), "a window's page did not start\n" + child->errors());
      pair = measure(host, bare, files);
    }
    // Cold starts: a fresh process each, killed once its page's first script ran.
    for (Kind kind : order) {
      Child child(kind, files);
      auto ready = child.wait_ready();
      check(ready.has_value(), std::string(name(kind)) + ": no cold start\n" + child.errors());
      pair[kind]["cold start ms"] = *ready * 1000;
    }
    std::cout << "run " << run + 1 << " of " << runs << " (host / bare):" << std::endl;
    for (const auto& key : kKeys) print_row(key, pair[Kind::Host], pair[Kind::Bare], key);
    for (Kind kind : {Kind::Host, Kind::Bare}) all[kind].push_back(pair[kind]);
  }

  auto medians = [&](Kind kind) {
    Figures m;
    for (const auto& key : kKeys) {
      std::vector<double> v;
      for (const auto& f : all[kind])
        if (auto it = f.find(key); it != f.end()) v.push_back(it->second);
      if (!v.empty()) m[key] = median(v);
    }
    return m;
  };
  const Figures host = medians(Kind::Host), bare = medians(Kind::Bare);
  std::cout << "\nmedians of " << runs << " alternated runs, host / bare window:" << std::endl;
  for (const auto& key : kKeys) print_row(key, host, bare, key);
  std::filesystem::remove_all(files.root);
  return 0;
}
