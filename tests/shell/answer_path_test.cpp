// The way back of the page's calls in the real web view: answered once from
// any thread, dropped calls rejected, answers that are ready together each
// reaching their own call, large answers whole, and late answers after the
// end left alone.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gui.h"
#include "lib/run.h"

namespace {

using nlohmann::json;

// Each test command answers in its own way; the rest go to the host.
bool answer_in_many_ways(shell::Invocation call, shell::App& app) {
  const std::string name = call.command;
  auto on_thread = [](auto fn) { std::thread(std::move(fn)).detach(); };
  if (name == "main_now") {
    call.respond(std::string("\"main\""));
  } else if (name == "worker") {
    on_thread([call = std::move(call)] { call.respond(std::string("\"worker\"")); });
  } else if (name == "worker_error") {
    on_thread([call = std::move(call)] { call.respond(tl::unexpected<std::string>("it failed: d\u00e9j\u00e0 vu")); });
  } else if (name == "twice") {
    on_thread([call = std::move(call)] {
      call.respond(std::string("1"));
      call.respond(std::string("2"));
    });
  } else if (name == "dropped_on_worker") {
    on_thread([call = std::move(call)] {});
  } else if (name == "dropped_on_main") {
    // Taken, never answered: the invocation ends here on the main thread.
  } else if (name == "large") {
    on_thread([call = std::move(call)] {
      std::string text = "\"";
      text.append(12 * 1000 * 1000, 'x');
      text += "end\"";
      call.respond(std::move(text));
    });
  } else {
    return app_lib::invoke_command(std::move(call), app);
  }
  return true;
}

TEST(AnswerPath, EachCallIsAnsweredOnceFromAnyThreadAndDroppedCallsAreRejected) {
  gui::Options options;
  options.command = answer_in_many_ways;
  gui::run_app(options, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    auto r = page.js(R"js(
      const H = window.__INKVALE_HOST__;
      const settle = (p) => p.then((value) => ({value}), (error) => ({error}));
      const large = await settle(H.invoke('large'));
      return {
        main: await settle(H.invoke('main_now')),
        worker: await settle(H.invoke('worker')),
        error: await settle(H.invoke('worker_error')),
        twice: await settle(H.invoke('twice')),
        droppedOnWorker: await settle(H.invoke('dropped_on_worker')),
        droppedOnMain: await settle(H.invoke('dropped_on_main')),
        large: large.value ? {length: large.value.length, tail: large.value.slice(-4)} : large,
      };
    )js");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["main"], json({{"value", "main"}}));
    EXPECT_EQ((*r)["worker"], json({{"value", "worker"}}));
    EXPECT_EQ((*r)["error"], json({{"error", "it failed: d\u00e9j\u00e0 vu"}}));
    EXPECT_EQ((*r)["twice"], json({{"value", 1}}));
    EXPECT_EQ((*r)["droppedOnWorker"], json({{"error", "command dropped_on_worker gave no answer"}}));
    EXPECT_EQ((*r)["droppedOnMain"], json({{"error", "command dropped_on_main gave no answer"}}));
    EXPECT_EQ((*r)["large"], json({{"length", 12 * 1000 * 1000 + 3}, {"tail", "xend"}}));
  });
}

// Held calls answered all at once, from several threads, in reverse order:
// every promise gets its own answer.
TEST(AnswerPath, AnswersReadyTogetherEachReachTheirOwnCall) {
  constexpr int kCalls = 64;
  struct Held {
    std::mutex mutex;
    std::vector<shell::Invocation> calls;
  };
  auto held = std::make_shared<Held>();
  gui::Options options;
  options.command = [held](shell::Invocation call, shell::App& app) {
    if (call.command != "echo_later") return app_lib::invoke_command(std::move(call), app);
    std::lock_guard lock(held->mutex);
    held->calls.push_back(std::move(call));
    if (held->calls.size() == kCalls) {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([held, t] {
          for (int i = kCalls - 1 - t; i >= 0; i -= 4) {
            auto& c = held->calls[static_cast<size_t>(i)];
            c.respond(json({{"echo", json::parse(c.body)["id"]}, {"by", t}}).dump());
          }
        });
      for (auto& t : threads) t.detach();
    }
    return true;
  };
  gui::run_app(options, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    auto r = page.js("const H = window.__INKVALE_HOST__;"
                     "const all = await Promise.all(Array.from({length: " + std::to_string(kCalls) +
                     "}, (_, id) => H.invoke('echo_later', {id})));"
                     "return {mismatched: all.filter((a, id) => a.echo !== id).length, count: all.length,"
                     " threads: new Set(all.map((a) => a.by)).size};");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"mismatched", 0}, {"count", kCalls}, {"threads", 4}}));
  });
}

// A call still held when the application has ended is answered from a worker
// afterwards: nothing reaches the gone web view, and nothing breaks.
TEST(AnswerPath, AnAnswerAfterTheEndIsDropped) {
  auto late = std::make_shared<std::optional<shell::Invocation>>();
  gui::Options options;
  options.command = [late](shell::Invocation call, shell::App& app) {
    if (call.command != "held") return app_lib::invoke_command(std::move(call), app);
    late->emplace(std::move(call));
    return true;
  };
  const int code = gui::run_app(options, [&](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("window.fixture"));
    ASSERT_TRUE(page.js("window.__INKVALE_HOST__.invoke('held'); return true;"));
    ASSERT_TRUE(gui::eventually([&] {
      bool there = false;
      page.on_main([&] { there = late->has_value(); });
      return there;
    }));
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(late->has_value());
  std::thread([late] {
    (*late)->respond(std::string("\"too late\""));
    late->reset();
  }).join();
}

}  // namespace
