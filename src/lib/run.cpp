/*
 * Assembles and runs the application. run prepares the process first, then makes a builder holding
 * a fresh AppState, the setup hook and both handlers. It builds the context on a thread of its own
 * and runs the app's loop. Each page call goes through invoke_command, which wraps the body, pairs
 * AppState with a new ShellHost and hands them to handle_invoke.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "lib/context.h"
#include "lib/dispatch.h"
#include "lib/process_setup.h"
#include "lib/window_events.h"
#include "utils/io_error.h"
#include "utils/log.h"

namespace app_lib {

Result<void> handle_setup(shell::App&) {
  log::info("app_lib", "🚀 Inkvale starting up...");
  log::info("app_lib", "📦 Version: 0.1.0");
  log::info("app_lib", "✅ Application initialized successfully");
  return {};
}

ShellHost::ShellHost(std::shared_ptr<shell::Handle> shell, FolderPicker picker)
    : shell_(std::move(shell)), picker_(std::move(picker)) {}

Result<void> ShellHost::emit(std::string_view event, std::string payload_json) {
  return shell_->emit(event, std::move(payload_json));
}

std::optional<std::string> ShellHost::pick_folder(std::string_view title) {
  // A test picker takes precedence; otherwise the shell shows its dialog with the given title.
  if (picker_) return picker_(title);
  return shell_->pick_folder(shell::FolderDialog{std::string(title)});
}

bool invoke_command(shell::Invocation invocation, shell::App& app) {
  // Only the body kind picks the variant; a raw body reaches the command and fails when any
  // argument is read.
  CommandBody body = invocation.kind == shell::BodyKind::Raw ? CommandBody(RawBody{std::move(invocation.body)})
                                                             : CommandBody(JsonBody{std::move(invocation.body)});
  CommandRequest request{std::move(invocation.command), std::move(body), std::move(invocation.respond)};
  // Each call gets a fresh ShellHost with no picker, so the shell's own dialog is used.
  CommandContext context{app.state().get<AppState>(), std::make_shared<ShellHost>(app.handle())};
  return handle_invoke(std::move(request), std::move(context));
}

shell::Builder make_builder(std::shared_ptr<AppState> state) {
  shell::Builder builder;
  builder.manage(std::move(state));
  builder.setup(handle_setup).on_window_event(handle_window_event).invoke_handler(invoke_command);
  return builder;
}

shell::AppContext build_context_on_thread(const std::function<Result<shell::AppContext>()>& build) {
  // Job lives on this frame; the join below keeps it alive while the thread writes its result.
  struct Job {
    const std::function<Result<shell::AppContext>()>* build;
    std::optional<Result<shell::AppContext>> result;
  } job{&build, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // pthread_create returns its error number instead of setting errno, hence from_errno(rc) below.
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "gen-app-context");
        auto* job = static_cast<Job*>(data);
        job->result.emplace((*job->build)());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", IoError::from_errno(rc).text().c_str());
    std::abort();
  }
  pthread_join(thread, nullptr);
  // Both an empty slot and a failed build are reported on standard error and abort.
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "failed to build the application context: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::abort();
  }
  return std::move(**job.result);
}

void run() {
  // Runs before anything opens a file, so the standard descriptors are claimed first.
  prepare_process();
  int code = 0;
  {
    shell::Builder builder = make_builder(std::make_shared<AppState>());
    shell::AppContext context = build_context_on_thread(build_app_context);
    auto app = builder.build(std::move(context));
    if (!app) {
      std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
      std::abort();
    }
    // The block ends right after the loop returns, so the app is destroyed before output is
    // flushed.
    code = (*app)->run();
  }  // the shell releases the shared state here, and ~AppState runs
  // quick_exit does not flush C streams, so buffered output is written out here.
  std::fflush(nullptr);
  // Workers may still be inside a command; static destructors must not run under them.
  std::quick_exit(code);
}

}  // namespace app_lib
