// Plays the agent's side of the registration window for the GUI tests: loads
// the real web view module, opens a window on PAGE and answers the page's
// bridge calls with scripted results. Everything it sees goes to standard
// output as one JSON object a line, flushed:
//   {"event":"call","run":R,"method":M,"args":[...],"gui_thread":B,"t_ms":T}
//   {"event":"answered","run":R,"method":M,"gui_thread":B}
//   {"event":"closed","run":R,"gui_thread":B}
//   {"event":"run returned","run":R,"outer_ticks":N}
//   {"event":"late reply sent","run":R}      (after window_free)
//   {"event":"idle"}                          (with --hold, all windows gone)
//   {"event":"error","text":...}
// t_ms counts from the start of main.
//
// How calls are answered, always from a worker thread unless said otherwise:
//   submit_registration({mode:"echo",...})   {"success":true,"echo":form}
//   submit_registration({mode:"slow",ms:N})  the same, after N ms
//   submit_registration({mode:"fail",error:T}) fails with the text T
//   submit_registration({mode:"not_json"})   an answer that is not JSON
//   submit_registration({mode:"present"})    window_present, answered on the GUI thread
//   submit_registration({mode:"late"})       window_destroy, then the answer once the
//                                            window has been freed
//   submit_registration(anything else)       {"success":true}
//   submit_login(email, password)            {"success":true,"echo":[email,password]}
//   close_window()                           window_destroy from the worker, then null
//
// Usage: webview_host [--runs N] [--nest loop|iterate] [--no-select] [--hold]
//                     [--title TEXT] PAGE
//   --runs N     opens N windows one after another (default 1)
//   --nest ...   opens them from inside an outer GMainLoop, or inside a loop
//                iterating the default context as the tray does; a timer of
//                that outer loop counts its ticks while each window is open
//   --hold       after the last window, keeps iterating the default context
//                until standard input ends
// Exit status: 0, or 1 when the module or a window could not be made.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/ui_module.h"
#include "ui/webview_backend.h"

namespace {

using nlohmann::json;

const auto kStart = std::chrono::steady_clock::now();
std::thread::id gui_thread;
std::mutex out_mutex;

void emit(json line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << '\n' << std::flush;
}

bool on_gui_thread() { return std::this_thread::get_id() == gui_thread; }

struct HostWindow {
  const zolvane_webview_backend* backend = nullptr;
  void* handle = nullptr;
  int run = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool freed = false;
};

std::mutex workers_mutex;
std::vector<std::thread> workers;

void start_worker(std::function<void()> work) {
  std::lock_guard lock(workers_mutex);
  workers.emplace_back(std::move(work));
}

void join_workers() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(workers_mutex);
      batch.swap(workers);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

void answer(HostWindow* hw, const std::string& method, zolvane_webview_reply_fn reply, void* reply_context,
            const json* result, const char* error) {
  std::string text = result ? result->dump() : std::string();
  reply(reply_context, result ? text.c_str() : nullptr, error);
  emit({{"event", "answered"}, {"run", hw->run}, {"method", method}, {"gui_thread", on_gui_thread()}});
}

void on_call(void* context, const char* method_c, const char* args_json, zolvane_webview_reply_fn reply,
             void* reply_context) {
  auto* hw = static_cast<HostWindow*>(context);
  std::string method = method_c;
  double t_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
  json args = json::parse(args_json, nullptr, false);
  emit({{"event", "call"},
        {"run", hw->run},
        {"method", method},
        {"args", args},
        {"gui_thread", on_gui_thread()},
        {"t_ms", t_ms}});

  if (method == "close_window") {
    start_worker([=] {
      hw->backend->window_destroy(hw->handle);
      json null_result = nullptr;
      answer(hw, method, reply, reply_context, &null_result, nullptr);
    });
    return;
  }
  if (method == "submit_login") {
    json result = {{"success", true}, {"echo", args}};
    start_worker([=] { answer(hw, method, reply, reply_context, &result, nullptr); });
    return;
  }
  json form = args.is_array() && !args.empty() ? args[0] : json();
  std::string mode = form.is_object() ? form.value("mode", "") : "";
  if (mode == "present") {
    hw->backend->window_present(hw->handle);
    json result = {{"success", true}};
    answer(hw, method, reply, reply_context, &result, nullptr);
  } else if (mode == "fail") {
    std::string error = form.value("error", "failed");
    start_worker([=] { answer(hw, method, reply, reply_context, nullptr, error.c_str()); });
  } else if (mode == "not_json") {
    start_worker([=] {
      reply(reply_context, "{oops", nullptr);
      emit({{"event", "answered"}, {"run", hw->run}, {"method", method}, {"gui_thread", on_gui_thread()}});
    });
  } else if (mode == "late") {
    start_worker([=] {
      hw->backend->window_destroy(hw->handle);
      std::unique_lock lock(hw->mutex);
      hw->changed.wait(lock, [&] { return hw->freed; });
      lock.unlock();
      json result = {{"success", true}, {"late", true}};
      reply(reply_context, result.dump().c_str(), nullptr);
      emit({{"event", "late reply sent"}, {"run", hw->run}});
    });
  } else {
    json result = {{"success", true}};
    if (mode == "echo" || mode == "slow") result["echo"] = form;
    int ms = mode == "slow" ? form.value("ms", 1000) : 0;
    start_worker([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      answer(hw, method, reply, reply_context, &result, nullptr);
    });
  }
}

void on_closed(void* context) {
  auto* hw = static_cast<HostWindow*>(context);
  emit({{"event", "closed"}, {"run", hw->run}, {"gui_thread", on_gui_thread()}});
}

struct Options {
  int runs = 1;
  std::string nest;
  bool selectable = true;
  bool hold = false;
  std::string title = "Zolvane Panel, Panel Registration";
  std::string page;
};

std::atomic<int> outer_ticks{0};

gboolean count_tick(gpointer) {
  ++outer_ticks;
  return G_SOURCE_CONTINUE;
}

// One window, start to end. False when it could not be made.
bool open_one(const zolvane_webview_backend* backend, const Options& options, int run) {
  auto* hw = new HostWindow;
  hw->backend = backend;
  hw->run = run;
  char* error = nullptr;
  hw->handle = backend->window_new(options.title.c_str(), options.page.c_str(), 820, 900, 1, options.selectable,
                                   on_call, on_closed, hw, &error);
  if (hw->handle == nullptr) {
    emit({{"event", "error"}, {"text", error ? error : "window_new failed"}});
    backend->free_text(error);
    delete hw;
    return false;
  }
  int ticks_before = outer_ticks.load();
  backend->window_run(hw->handle, 0);
  emit({{"event", "run returned"}, {"run", run}, {"outer_ticks", outer_ticks.load() - ticks_before}});
  backend->window_free(hw->handle);
  {
    std::lock_guard lock(hw->mutex);
    hw->freed = true;
  }
  hw->changed.notify_all();
  join_workers();
  // Late answers reach the module's queue on the default context; let it
  // handle (and drop) them before the host's side of the window goes.
  // WebKit's own sources may keep the context busy: a bounded number of
  // rounds is enough for answers already queued.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  delete hw;
  return true;
}

struct OuterRun {
  const zolvane_webview_backend* backend;
  const Options* options;
  GMainLoop* loop = nullptr;
  bool stop = false;
  bool ok = true;
};

gboolean open_all_nested(gpointer data) {
  auto* outer = static_cast<OuterRun*>(data);
  for (int run = 1; run <= outer->options->runs && outer->ok; ++run) {
    outer->ok = open_one(outer->backend, *outer->options, run);
  }
  outer->stop = true;
  if (outer->loop) g_main_loop_quit(outer->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gui_thread = std::this_thread::get_id();
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::stoi(argv[++i]);
    } else if (arg == "--nest" && i + 1 < argc) {
      options.nest = argv[++i];
    } else if (arg == "--no-select") {
      options.selectable = false;
    } else if (arg == "--hold") {
      options.hold = true;
    } else if (arg == "--title" && i + 1 < argc) {
      options.title = argv[++i];
    } else {
      options.page = arg;
    }
  }
  if (options.page.empty()) {
    std::fprintf(stderr, "usage: webview_host [--runs N] [--nest loop|iterate] [--no-select] [--hold] PAGE\n");
    return 2;
  }

  const zolvane_webview_backend* backend = nullptr;
  try {
    auto entry = reinterpret_cast<zolvane_webview_backend_entry>(
        zolvane::ui_module::load_symbol("zolvane_ui_webview_gtk.so", ZOLVANE_WEBVIEW_BACKEND_SYMBOL));
    backend = entry();
  } catch (const std::exception& e) {
    emit({{"event", "error"}, {"text", e.what()}});
    return 1;
  }
  if (backend->abi_version != ZOLVANE_WEBVIEW_BACKEND_ABI) {
    emit({{"event", "error"}, {"text", "unexpected module ABI"}});
    return 1;
  }

  bool ok = true;
  if (options.nest.empty()) {
    for (int run = 1; run <= options.runs && ok; ++run) ok = open_one(backend, options, run);
  } else {
    OuterRun outer{backend, &options};
    guint ticker = g_timeout_add(20, count_tick, nullptr);
    g_idle_add(open_all_nested, &outer);
    if (options.nest == "loop") {
      outer.loop = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(outer.loop);
      g_main_loop_unref(outer.loop);
    } else {
      while (!outer.stop) g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(ticker);
    ok = outer.ok;
  }

  if (ok && options.hold) {
    std::atomic<bool> input_ended{false};
    std::thread reader([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      input_ended = true;
      g_main_context_wakeup(nullptr);
    });
    emit({{"event", "idle"}});
    while (!input_ended) g_main_context_iteration(nullptr, TRUE);
    reader.join();
  }
  return ok ? 0 : 1;
}
