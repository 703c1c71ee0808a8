// The tray module faked for unit tests of the tray's controller and of the
// code that drives it, and a way to read a menu as lines of text.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/tray.h"

namespace zolvane::tray {

// One menu entry as a line of text: "---" for a separator, else the label
// with the flags that differ from an ordinary item.
inline std::string describe(const std::string& label, bool separator, bool enabled, bool is_default, bool has_action) {
  if (separator) return "---";
  std::string out = label;
  if (!enabled) out += " [disabled]";
  if (is_default) out += " [default]";
  if (!has_action) out += " [no action]";
  return out;
}

inline std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu) {
    out.push_back(describe(item.label, item.separator, item.enabled, item.is_default, static_cast<bool>(item.action)));
  }
  return out;
}

// A tray module that draws nothing: it records what the controller asks of
// it, and while "running" plays a script of the test's choosing. One at a
// time per process.
class FakeTray {
 public:
  struct Shown {
    std::string label;
    std::uint64_t action_id;
    bool separator, enabled, is_default;
  };

  FakeTray() {
    current_ = this;
    table_ = zolvane_tray_backend{ZOLVANE_TRAY_BACKEND_ABI,
                                  &FakeTray::icon_new,
                                  &FakeTray::icon_set_menu,
                                  &FakeTray::icon_set_title,
                                  &FakeTray::icon_run,
                                  &FakeTray::icon_stop,
                                  &FakeTray::icon_free,
                                  &FakeTray::open_uri,
                                  &FakeTray::open_path,
                                  &FakeTray::free_text,
                                  &FakeTray::post};
  }
  // Work still queued runs now, as the loop would at its next turn, so that
  // what was posted is released; what the tests post does nothing by then.
  // A script that never ran would leave every assertion inside it unchecked:
  // that fails the test, so a `run` that stops reaching the module is seen.
  ~FakeTray() {
    run_posted();
    if (during_run && !ran_script_) ADD_FAILURE() << "the tray's run never reached the module: its script did not run";
    current_ = nullptr;
  }

  std::unique_ptr<Backend> backend() { return std::make_unique<Backend>(&table_); }

  // Chooses the item labelled `label` on the menu on show, as the module
  // does from its idle callback.
  void click(const std::string& label) {
    for (const Shown& item : menus.back()) {
      if (!item.separator && item.label == label) {
        activate_(context_, item.action_id);
        return;
      }
    }
    ADD_FAILURE() << "no item " << label << " on the menu";
  }
  // Runs the work handed to the loop with post so far, as the loop would.
  // Gives how many tasks ran.
  std::size_t run_posted() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(posted_mutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }
  std::vector<std::string> last_menu() const {
    std::vector<std::string> out;
    for (const Shown& s : menus.back()) out.push_back(describe(s.label, s.separator, s.enabled, s.is_default, s.action_id != 0));
    return out;
  }

  std::function<void()> during_run;
  std::string fail_creation;       // icon_new fails with this text when not empty
  std::string fail_opening;        // open_uri / open_path fail with this text when not empty
  std::vector<std::string> events;  // "new", "menu", "title: ...", "run", "stop", "free", ...
  std::vector<std::vector<Shown>> menus;
  std::vector<std::string> titles;
  std::vector<std::string> opened;  // "uri: ..." / "path: ..."
  std::string image_path;
  bool image_existed = false;
  std::string icon_id;

 private:
  static void* icon_new(const char* id, const char* image, const char* title, zolvane_tray_activate_fn activate,
                        void* context, char** error) {
    namespace fs = std::filesystem;
    FakeTray& f = *current_;
    f.events.push_back("new");
    if (!f.fail_creation.empty()) {
      *error = strdup(f.fail_creation.c_str());
      return nullptr;
    }
    f.icon_id = id;
    f.image_path = image;
    f.image_existed = fs::exists(image);
    f.titles.push_back(title);
    f.activate_ = activate;
    f.context_ = context;
    return &f.icon_;
  }
  static void icon_set_menu(void* icon, const zolvane_tray_item* items, size_t count) {
    FakeTray& f = *current_;
    EXPECT_EQ(icon, &f.icon_);
    f.events.push_back("menu");
    std::vector<Shown> shown;
    for (size_t i = 0; i < count; ++i) {
      const zolvane_tray_item& it = items[i];
      shown.push_back(Shown{it.label ? it.label : "", it.action_id, it.label == nullptr, it.enabled != 0, it.is_default != 0});
    }
    f.menus.push_back(std::move(shown));
  }
  static void icon_set_title(void*, const char* title) {
    current_->events.push_back(std::string("title: ") + title);
    current_->titles.push_back(title);
  }
  static void icon_run(void*) {
    FakeTray& f = *current_;
    f.events.push_back("run");
    if (f.during_run) {
      f.ran_script_ = true;
      f.during_run();
    }
    if (!f.stopped_) f.events.push_back("run ended without stop");
  }
  static void icon_stop(void*) {
    current_->events.push_back("stop");
    current_->stopped_ = true;
  }
  static int post(zolvane_tray_task_fn task, void* data) {
    std::lock_guard lock(current_->posted_mutex_);
    current_->posted_.push_back([task, data] { task(data); });
    return 0;
  }
  static void icon_free(void* icon) {
    EXPECT_EQ(icon, &current_->icon_);
    current_->events.push_back("free");
  }
  static int open_uri(const char* uri, char** error) { return current_->open(std::string("uri: ") + uri, error); }
  static int open_path(const char* path, char** error) { return current_->open(std::string("path: ") + path, error); }
  static void free_text(char* text) { free(text); }

  int open(std::string what, char** error) {
    opened.push_back(std::move(what));
    if (fail_opening.empty()) return 0;
    *error = strdup(fail_opening.c_str());
    return 1;
  }

  static inline FakeTray* current_ = nullptr;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  zolvane_tray_backend table_{};
  int icon_ = 0;
  zolvane_tray_activate_fn activate_ = nullptr;
  void* context_ = nullptr;
  bool stopped_ = false;
  bool ran_script_ = false;
};

}  // namespace zolvane::tray
