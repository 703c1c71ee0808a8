// The Windows tray module (zolvane_ui_tray_win32.dll), loaded through the
// agent's own loader and driven as the shell drives it: the icon's callback
// message with the member's gestures, keys pressed in its pop-up menu,
// WM_COMMAND for a menu item, "TaskbarCreated". Needs a display (Wine's
// windows and notification area need one): windows-tests.cmake runs it
// under tests/gui/run-gui-test.sh, and the program puts its windows on a
// desktop of its own, which also gives it a notification area of its own
// when the Wine session began without a display.
#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/platform.h"
#include "support/test_support.h"
#include "ui/tray.h"
#include "ui/tray_backend.h"
#include "ui/win32/tray_win32.h"

namespace zolvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace zolvane::tray_win32;

HDESK g_desktop = nullptr;
DWORD g_main_thread = 0;
constexpr wchar_t kIconName[] = L"zolvanepanel-test";
// Generous: the machine may be very busy, and nothing here is a timing test.
constexpr auto kPatience = std::chrono::seconds(90);

const zolvane_tray_backend& module_table() { return tray::Backend::module().table(); }

std::wstring wide(std::string_view text) {
  std::wstring out(text.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Polls `condition` until it holds; false when it did not within kPatience.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(20);
  }
  return true;
}

// What the module delivered to the loop's thread, in order.
struct Delivery {
  std::string what;  // "action 12", "task a1", ...
  DWORD thread = 0;
  bool inside_sent_message = false;  // delivered while handling a notification sent to the window
  bool menu_showing = false;         // delivered while a pop-up menu was being tracked
};

class Log {
 public:
  void add(std::string what) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    GetGUIThreadInfo(GetCurrentThreadId(), &gui);
    std::lock_guard lock(mutex_);
    entries_.push_back(Delivery{std::move(what), GetCurrentThreadId(), InSendMessage() != FALSE,
                                (gui.flags & (GUI_INMENUMODE | GUI_POPUPMENUMODE)) != 0});
    changed_.notify_all();
  }
  std::vector<Delivery> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Delivery& d : entries()) out.push_back(d.what);
    return out;
  }
  bool has(const std::string& what) const {
    for (const Delivery& d : entries()) {
      if (d.what == what) return true;
    }
    return false;
  }
  bool wait_for(const std::string& what) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const Delivery& d : entries_) {
        if (d.what == what) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> entries_;
};

// A thread that works on the test's desktop, where the icon's window and
// its pop-up menus are: FindWindow looks there.
class Driver {
 public:
  explicit Driver(std::function<void()> body)
      : thread_([body = std::move(body)] {
          SetThreadDesktop(g_desktop);
          body();
        }) {}
  ~Driver() { thread_.join(); }

 private:
  std::thread thread_;
};

struct MenuEntry {
  std::wstring label;  // as Windows holds it; empty for a separator
  bool separator = false;
  bool disabled = false;
  bool is_default = false;
  UINT id = 0;
};

std::vector<MenuEntry> read_menu(HMENU menu) {
  std::vector<MenuEntry> out;
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    MenuEntry entry;
    entry.separator = (info.fType & MFT_SEPARATOR) != 0;
    if (!entry.separator) entry.label = text;
    entry.disabled = (info.fState & MFS_DISABLED) != 0;
    entry.is_default = (info.fState & MFS_DEFAULT) != 0;
    entry.id = info.wID;
    out.push_back(entry);
  }
  return out;
}

// Whether the notification area holds the icon of `window`: only a known
// icon can be modified.
bool in_notification_area(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = ICON_NUMBER;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// One icon of the module, run on the main thread (the test's thread).
class TrayWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    SetThreadDesktop(g_desktop);
    char* error = nullptr;
    icon_ = table_.icon_new("zolvanepanel-test", path_text(image_.path()).c_str(), "Zolvane Panel, test",
                            &TrayWin32::on_activate, this, &error);
    ASSERT_NE(icon_, nullptr) << (error ? error : "no reason given");
  }
  void TearDown() override {
    if (icon_ != nullptr) table_.icon_free(icon_);
  }

  static void on_activate(void* context, std::uint64_t action_id) {
    auto* self = static_cast<TrayWin32*>(context);
    self->log_.add("action " + std::to_string(action_id));
    if (self->on_action_) self->on_action_(action_id);
  }

  void set_menu(const std::vector<zolvane_tray_item>& items) { table_.icon_set_menu(icon_, items.data(), items.size()); }

  // Posts `task` through the agent's own wrapper of the module's post.
  void post(std::function<void()> task) { tray::Backend(&table_).post(std::move(task)); }

  // Runs the icon on this thread until it is stopped. Should the test's
  // driver fail to stop it, a watchdog does, so that a failure is a failed
  // test rather than a hung one.
  void run() {
    std::mutex mutex;
    std::condition_variable returned_cv;
    bool returned = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!returned_cv.wait_for(lock, 2 * kPatience, [&] { return returned; })) {
        ADD_FAILURE() << "icon_run was still running; stopped by the watchdog";
        table_.icon_stop(icon_);
      }
    });
    table_.icon_run(icon_);
    {
      std::lock_guard lock(mutex);
      returned = true;
    }
    returned_cv.notify_all();
    watchdog.join();
  }

  // On a driver thread: the icon's window.
  static HWND window() {
    HWND found = nullptr;
    eventually([&] { return (found = FindWindowW(WINDOW_CLASS, kIconName)) != nullptr; });
    return found;
  }

  // The notification the shell sends for `event` (NOTIFYICON_VERSION_4).
  static void notify(HWND window, UINT event, bool sent = false) {
    WPARAM anchor = MAKEWPARAM(40, 40);
    LPARAM what = MAKELPARAM(event, ICON_NUMBER);
    if (sent) {
      SendMessageW(window, CALLBACK_MESSAGE, anchor, what);
    } else {
      PostMessageW(window, CALLBACK_MESSAGE, anchor, what);
    }
  }

  // The pop-up menu the module shows, once it shows.
  static HWND popup() {
    HWND found = nullptr;
    eventually([&] {
      found = FindWindowW(L"#32768", nullptr);
      return found != nullptr && IsWindowVisible(found);
    });
    return found;
  }

  static void press(HWND popup, std::initializer_list<WPARAM> keys) {
    for (WPARAM key : keys) {
      PostMessageW(popup, WM_KEYDOWN, key, 1);
      PostMessageW(popup, WM_KEYUP, key, 0xC0000001);
    }
  }

  // Returns once everything the gestures so far set off has been delivered:
  // the menu's loop has ended, the handler that ran it has returned (a
  // message sent now is handled only when the thread next looks for
  // messages), and a task posted behind whatever it posted has run.
  void settle(HWND window) {
    bool menu_ended = eventually([] {
      HWND shown = FindWindowW(L"#32768", nullptr);
      GUITHREADINFO gui{};
      gui.cbSize = sizeof gui;
      return (shown == nullptr || !IsWindowVisible(shown)) && GetGUIThreadInfo(g_main_thread, &gui) &&
             (gui.flags & (GUI_INMENUMODE | GUI_POPUPMENUMODE)) == 0;
    });
    ASSERT_TRUE(menu_ended) << "the pop-up menu did not close";
    SendMessageW(window, WM_NULL, 0, 0);
    std::string marker = "task settled " + std::to_string(++settles_);
    post([this, marker] { log_.add(marker); });
    ASSERT_TRUE(log_.wait_for(marker));
  }

  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const std::string& name : log_.names()) {
      if (name.rfind("action ", 0) == 0) out.push_back(name);
    }
    return out;
  }

  const zolvane_tray_backend& table_ = module_table();
  tray::IconImage image_ = tray::_load_icon(fs::path(ZOLVANE_SOURCE_DIR) / "ui" / "assets");
  void* icon_ = nullptr;
  Log log_;
  std::function<void(std::uint64_t)> on_action_;
  int settles_ = 0;
};

// The menu of an agent that is not registered, with a label that Windows
// would otherwise read as a mnemonic.
const std::vector<zolvane_tray_item> kMenu = {
    {"1,234 visits uploaded \u00b7 last sync: never", 0, 0, 0},
    {nullptr, 0, 0, 0},
    {"Complete registration\u2026", 11, 1, 1},
    {"Tom & Jerry", 12, 1, 0},
    {nullptr, 0, 0, 0},
    {"Quit", 13, 1, 0},
};

TEST_F(TrayWin32, IsFoundByTheAgentsLoaderUnderItsWindowsName) {
  EXPECT_EQ(tray::tray_module_file(Platform::Windows), "zolvane_ui_tray_win32.dll");
  EXPECT_EQ(tray::tray_module_file(Platform::Other), "zolvane_ui_tray_gtk.so");
  std::vector<fs::path> candidates = tray::Backend::module_candidates();
  bool one_exists = false;
  for (const fs::path& candidate : candidates) {
    EXPECT_EQ(candidate.filename(), "zolvane_ui_tray_win32.dll");
    std::error_code ec;
    one_exists = one_exists || fs::is_regular_file(candidate, ec);
  }
  EXPECT_TRUE(one_exists) << "the build put the module where the loader does not look";
  EXPECT_EQ(table_.abi_version, static_cast<uint32_t>(ZOLVANE_TRAY_BACKEND_ABI));
}

TEST_F(TrayWin32, ShowsTheMenuInOrderAndDeliversTheChosenItemFromTheLoopAfterTheMenuCloses) {
  set_menu(kMenu);
  HWND found = FindWindowW(WINDOW_CLASS, kIconName);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(in_notification_area(found)) << "the icon showed before icon_run";
  std::vector<MenuEntry> shown;
  Driver driver([&] {
    HWND w = window();
    EXPECT_TRUE(eventually([&] { return in_notification_area(w); })) << "the icon never reached the notification area";
    notify(w, WM_CONTEXTMENU);
    HWND menu_window = popup();
    ASSERT_NE(menu_window, nullptr) << "no pop-up menu after WM_CONTEXTMENU";
    shown = read_menu(reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0)));
    // From nothing selected, Up selects the last item; again, the one above
    // the separator.
    press(menu_window, {VK_UP, VK_UP, VK_RETURN});
    EXPECT_TRUE(log_.wait_for("action 12"));
    settle(w);
    table_.icon_stop(icon_);
  });
  run();
  EXPECT_FALSE(in_notification_area(found)) << "the icon stayed after icon_run returned";

  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0].label, L"1,234 visits uploaded \u00b7 last sync: never");
  EXPECT_TRUE(shown[0].disabled);
  EXPECT_TRUE(shown[1].separator);
  EXPECT_EQ(shown[2].label, L"Complete registration\u2026");
  EXPECT_FALSE(shown[2].disabled);
  EXPECT_EQ(shown[3].label, L"Tom && Jerry");
  EXPECT_TRUE(shown[4].separator);
  EXPECT_EQ(shown[5].label, L"Quit");
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].is_default, i == 2) << "item " << i;

  std::vector<Delivery> delivered = log_.entries();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.front().what, "action 12");
  EXPECT_EQ(delivered.front().thread, g_main_thread);
  EXPECT_FALSE(delivered.front().menu_showing) << "the action ran inside the menu's loop";
  EXPECT_THAT(actions(), ElementsAre("action 12"));
}

TEST_F(TrayWin32, DoubleClickChoosesTheDefaultItemOnlyAfterTheNotificationIsAnswered) {
  set_menu(kMenu);
  std::vector<zolvane_tray_item> without_default = kMenu;
  without_default[2].is_default = 0;
  Driver driver([&] {
    HWND w = window();
    // Sent, as the shell may: the action must not run inside the handling
    // of the notification.
    notify(w, WM_LBUTTONDBLCLK, true);
    EXPECT_TRUE(log_.wait_for("action 11"));
    settle(w);

    // Without a default item a double click opens the menu; Escape closes it
    // and chooses nothing. The whole double click as the shell reports it,
    // queued at once, so that a busy machine cannot stretch it past the
    // double-click time: the release of each press, the double click.
    post([&] {
      set_menu(without_default);
      notify(w, NIN_SELECT);
      notify(w, WM_LBUTTONDBLCLK);
      notify(w, NIN_SELECT);
    });
    HWND menu_window = popup();
    ASSERT_NE(menu_window, nullptr) << "no pop-up menu after a double click without a default item";
    press(menu_window, {VK_ESCAPE});
    settle(w);

    // A single click opens it too, once no second click came (the double
    // click's last release opened nothing).
    notify(w, NIN_SELECT);
    menu_window = popup();
    ASSERT_NE(menu_window, nullptr) << "no pop-up menu after a click";
    press(menu_window, {VK_ESCAPE});
    settle(w);
    table_.icon_stop(icon_);
  });
  run();
  std::vector<Delivery> delivered = log_.entries();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.front().what, "action 11");
  EXPECT_FALSE(delivered.front().inside_sent_message);
  EXPECT_EQ(delivered.front().thread, g_main_thread);
  EXPECT_THAT(actions(), ElementsAre("action 11"));
}

TEST_F(TrayWin32, ChoicesMadeOnAReplacedMenuAreDropped) {
  set_menu(kMenu);
  // As long as the old one, so that each old item's place holds an item
  // that acts in the new one too.
  std::vector<zolvane_tray_item> replacement = {{"Pause tracking", 21, 1, 0}, {nullptr, 0, 0, 0},
                                                {"Update my profile\u2026", 22, 1, 0}, {"Show logs", 24, 1, 0},
                                                {nullptr, 0, 0, 0}, {"Quit", 23, 1, 0}};
  std::vector<MenuEntry> first, second;
  Driver driver([&] {
    HWND w = window();
    notify(w, WM_CONTEXTMENU);
    HWND menu_window = popup();
    ASSERT_NE(menu_window, nullptr);
    first = read_menu(reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0)));
    // Replaced while the pop-up shows it (the task runs from the menu's own
    // loop); what is chosen there afterwards is stale.
    post([&] {
      set_menu(replacement);
      log_.add("task replaced");
    });
    EXPECT_TRUE(log_.wait_for("task replaced"));
    press(menu_window, {VK_UP, VK_RETURN});
    settle(w);
    ASSERT_GE(first.size(), 6u);
    // A WM_COMMAND for an item of the old menu, queued before the menu is
    // replaced again, is dropped too.
    UINT old_quit = first[5].id;
    post([&, old_quit] {
      PostMessageW(w, WM_COMMAND, MAKEWPARAM(old_quit, 0), 0);
      set_menu(replacement);
    });
    settle(w);
    EXPECT_THAT(actions(), ::testing::IsEmpty());

    notify(w, WM_CONTEXTMENU);
    menu_window = popup();
    ASSERT_NE(menu_window, nullptr);
    second = read_menu(reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0)));
    press(menu_window, {VK_ESCAPE});
    settle(w);
    ASSERT_EQ(second.size(), 6u);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(old_quit, 0), 0);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(second[5].id, 0), 0);
    EXPECT_TRUE(log_.wait_for("action 23"));
    settle(w);
    table_.icon_stop(icon_);
  });
  run();
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0].label, L"Pause tracking");
  EXPECT_EQ(second[5].label, L"Quit");
  EXPECT_THAT(actions(), ElementsAre("action 23"));
}

TEST_F(TrayWin32, TasksRunInOrderOnTheLoopsThreadAlsoWhenPostedBeforeItStarted) {
  set_menu(kMenu);
  std::atomic<bool> loop_started{false};
  std::vector<bool> started_when_run;
  std::mutex mutex;
  // Posted from another thread before the loop exists.
  std::thread early([&] {
    for (int i = 0; i < 3; ++i) {
      post([&, i] {
        {
          std::lock_guard lock(mutex);
          started_when_run.push_back(loop_started.load());
        }
        log_.add("task early " + std::to_string(i));
      });
    }
  });
  early.join();
  constexpr int kThreads = 4, kEach = 50;
  Driver driver([&] {
    ASSERT_TRUE(log_.wait_for("task early 2"));
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) post([&, t, i] { log_.add("task " + std::to_string(t) + "." + std::to_string(i)); });
      });
    }
    for (std::thread& p : posters) p.join();
    settle(window());
    table_.icon_stop(icon_);
  });
  loop_started = true;
  run();

  EXPECT_THAT(started_when_run, ElementsAre(true, true, true));
  std::vector<Delivery> delivered = log_.entries();
  ASSERT_GE(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].what, "task early 0");
  EXPECT_EQ(delivered[1].what, "task early 1");
  EXPECT_EQ(delivered[2].what, "task early 2");
  std::vector<int> next(kThreads, 0);
  for (const Delivery& d : delivered) {
    EXPECT_EQ(d.thread, g_main_thread) << d.what;
    int t, i;
    if (std::sscanf(d.what.c_str(), "task %d.%d", &t, &i) == 2) {
      ASSERT_TRUE(t >= 0 && t < kThreads);
      EXPECT_EQ(i, next[t]) << "thread " << t << "'s tasks out of order";
      next[t] = i + 1;
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_F(TrayWin32, ATaskPostedWhileNoLoopRunsWaitsForTheNextLoop) {
  set_menu(kMenu);
  Driver first([&] { table_.icon_stop(icon_); });
  run();
  std::thread late([&] { post([&] { log_.add("task late"); }); });
  late.join();
  table_.icon_free(icon_);
  icon_ = nullptr;
  EXPECT_FALSE(log_.has("task late")) << "ran outside a loop";

  char* error = nullptr;
  icon_ = table_.icon_new("zolvanepanel-test", path_text(image_.path()).c_str(), "Zolvane Panel", &on_activate,
                          this, &error);
  ASSERT_NE(icon_, nullptr) << (error ? error : "");
  post([&] { log_.add("task next"); });
  Driver second([&] {
    EXPECT_TRUE(log_.wait_for("task next"));
    table_.icon_stop(icon_);
  });
  run();
  EXPECT_THAT(log_.names(), ElementsAre("task late", "task next"));
}

TEST_F(TrayWin32, StopEndsTheRunFromAnActionFromAnotherThreadWithTheMenuOpenAndBeforeTheRun) {
  set_menu(kMenu);
  // From inside an action: Quit stops the icon, after a double click has
  // chosen item 11, which does not.
  on_action_ = [this](std::uint64_t id) {
    if (id == 13) table_.icon_stop(icon_);
  };
  Driver quit([&] {
    HWND w = window();
    notify(w, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(log_.wait_for("action 11"));
    notify(w, WM_CONTEXTMENU);
    HWND menu_window = popup();
    ASSERT_NE(menu_window, nullptr);
    press(menu_window, {VK_UP, VK_RETURN});
  });
  run();
  EXPECT_THAT(actions(), ElementsAre("action 11", "action 13"));

  // From another thread while the pop-up menu is open: the menu closes and
  // the run returns. (A second run of an icon once stopped returns at once,
  // so a fresh icon.)
  table_.icon_free(icon_);
  char* error = nullptr;
  icon_ = table_.icon_new("zolvanepanel-test", path_text(image_.path()).c_str(), "Zolvane Panel", &on_activate,
                          this, &error);
  ASSERT_NE(icon_, nullptr) << (error ? error : "");
  set_menu(kMenu);
  HWND menu_window = nullptr;
  Driver stop_with_menu_open([&] {
    notify(window(), WM_CONTEXTMENU);
    menu_window = popup();
    ASSERT_NE(menu_window, nullptr);
    table_.icon_stop(icon_);
  });
  run();
  EXPECT_FALSE(menu_window != nullptr && IsWindowVisible(menu_window)) << "the menu stayed open";

  // Before the run: it returns at once (the watchdog would fail it).
  table_.icon_free(icon_);
  icon_ = table_.icon_new("zolvanepanel-test", path_text(image_.path()).c_str(), "Zolvane Panel", &on_activate,
                          this, &error);
  ASSERT_NE(icon_, nullptr) << (error ? error : "");
  table_.icon_stop(icon_);
  run();
  EXPECT_THAT(actions(), ElementsAre("action 11", "action 13"));
}

TEST_F(TrayWin32, TheIconComesBackWhenANewTaskbarAnnouncesItself) {
  set_menu(kMenu);
  Driver driver([&] {
    HWND w = window();
    ASSERT_TRUE(eventually([&] { return in_notification_area(w); }));
    // Explorer restarted: its new notification area knows no icon.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = w;
    data.uID = ICON_NUMBER;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_FALSE(in_notification_area(w));
    SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(in_notification_area(w)) << "not added again after TaskbarCreated";
    // The tooltip can be changed afterwards (the shell accepts the modify).
    post([&] { table_.icon_set_title(icon_, "Zolvane Panel, paused \u00b7 \u65e5\u672c"); });
    settle(w);
    EXPECT_TRUE(in_notification_area(w));
    table_.icon_stop(icon_);
  });
  run();
}

// ---------------------------------------------------------------- the whole agent

// zolvane_panel.exe run as the member's agent, on the test's desktop, with
// a registered state of its own: its tray, drawn by the module it finds
// from its own location, shows the agent's menu, pauses and quits it.
class TrayWin32Agent : public ::testing::Test {
 protected:
  void TearDown() override {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
      CloseHandle(process_);
    }
  }

  void start() {
    fs::path local = home_.path() / "AppData" / "Local";
    fs::create_directories(local / "ZolvanePanel");
    fs::create_directories(home_.path() / "AppData" / "Roaming");
    fs::create_directories(home_.path() / "Temp");
    write_file(local / "ZolvanePanel" / "state.json", R"({"registered": true, "uid": "m-tray"})");
    log_file_ = local / "ZolvanePanel" / "logs" / "agent.log";
    std::vector<std::pair<std::wstring, std::wstring>> overrides = {
        {L"LOCALAPPDATA", local.wstring()},
        {L"APPDATA", (home_.path() / "AppData" / "Roaming").wstring()},
        {L"USERPROFILE", home_.path().wstring()},
        {L"TMP", (home_.path() / "Temp").wstring()},
        {L"TEMP", (home_.path() / "Temp").wstring()},
        // Nothing listens there: the passes fail and are only logged.
        {L"ZOLVANE_LAMBDA_URL", L"http://127.0.0.1:9/prod/tracker"}};
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring text = entry;
      bool replaced = false;
      for (const auto& [name, value] : overrides) {
        replaced = replaced || _wcsnicmp(text.c_str(), (name + L"=").c_str(), name.size() + 1) == 0;
      }
      if (!replaced) block += text + L'\0';
    }
    FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : overrides) block += name + L"=" + value + L'\0';
    block += L'\0';

    std::wstring desktop = desktop_name();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION info{};
    std::wstring command = L"\"" + agent_binary().wstring() + L"\"";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                               block.data(), nullptr, &startup, &info))
        << "cannot start " << path_text(agent_binary()) << ": error " << GetLastError();
    CloseHandle(info.hThread);
    process_ = info.hProcess;
  }

  static std::wstring desktop_name() {
    wchar_t name[256] = {};
    GetUserObjectInformationW(g_desktop, UOI_NAME, name, sizeof name, nullptr);
    return name;
  }

  // The agent's exit status once it has ended within kPatience; nullopt
  // while it still runs.
  std::optional<DWORD> exit_status() {
    if (WaitForSingleObject(process_, static_cast<DWORD>(kPatience.count() * 1000)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD status = 1;
    GetExitCodeProcess(process_, &status);
    return status;
  }

  // The agent's icon window, once its tray runs.
  HWND agent_window() {
    HWND found = nullptr;
    eventually([&] {
      found = FindWindowW(WINDOW_CLASS, L"zolvanepanel");
      return found != nullptr || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT;
    });
    return found;
  }

  // Opens the agent's menu and presses `keys` in it; false when no menu
  // showed. (Wine keeps a menu's items in the process that made it: they
  // cannot be read from here, unlike on Windows.)
  bool use_menu(HWND window, std::initializer_list<WPARAM> keys) {
    PostMessageW(window, CALLBACK_MESSAGE, MAKEWPARAM(40, 40), MAKELPARAM(WM_CONTEXTMENU, ICON_NUMBER));
    HWND menu_window = nullptr;
    if (!eventually([&] {
          menu_window = FindWindowW(L"#32768", nullptr);
          return menu_window != nullptr && IsWindowVisible(menu_window);
        })) {
      return false;
    }
    for (WPARAM key : keys) {
      PostMessageW(menu_window, WM_KEYDOWN, key, 1);
      PostMessageW(menu_window, WM_KEYUP, key, 0xC0000001);
    }
    return true;
  }

  TempDir home_;
  fs::path log_file_;
  HANDLE process_ = nullptr;
};

TEST_F(TrayWin32Agent, ShowsItsIconFromTheModuleBesideItAndQuitsFromTheMenu) {
  start();
  HWND window = agent_window();
  ASSERT_NE(window, nullptr) << "the agent ended without showing its tray:\n" << read_file(log_file_);
  EXPECT_TRUE(eventually([&] { return in_notification_area(window); }));
  // From nothing selected, Up selects the last item: Quit.
  ASSERT_TRUE(use_menu(window, {VK_UP, VK_RETURN})) << "no pop-up menu";
  std::optional<DWORD> status = exit_status();
  ASSERT_TRUE(status) << "Quit did not end the agent";
  EXPECT_EQ(*status, 0u);
  EXPECT_FALSE(in_notification_area(window));
  std::string log = read_file(log_file_);
  EXPECT_THAT(log, HasSubstr("Loaded user-interface module"));
  EXPECT_THAT(log, HasSubstr("zolvane_ui_tray_win32.dll"));
}

// The agent's hidden window for the session's end (a top-level window of its
// own class, so that Windows sends it WM_QUERYENDSESSION and WM_ENDSESSION
// and taskkill finds it), once its tray runs.
HWND session_window_of(HANDLE process) {
  const DWORD pid = GetProcessId(process);
  HWND found = nullptr;
  eventually([&] {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"ZolvanePanelSession", nullptr); w != nullptr;
         w = FindWindowExW(nullptr, w, L"ZolvanePanelSession", nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid) found = w;
    }
    return found != nullptr || WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
  });
  return found;
}

// Log-off, shut-down and a polite stop from outside end the agent as
// SIGTERM does: it says so in its log, stops its background loop, takes its
// icon away and exits with 0, as after Quit.
TEST_F(TrayWin32Agent, EndsAsOnSigtermAtLogOffShutDownAndAPoliteStop) {
  struct Case {
    const char* what;
    std::function<void(HWND)> send;
  };
  const Case cases[] = {
      {"WM_CLOSE", [](HWND session) { PostMessageW(session, WM_CLOSE, 0, 0); }},
      {"log-off",
       [](HWND session) {
         DWORD_PTR allowed = 0;
         const UINT limit = static_cast<UINT>(kPatience.count() * 1000);
         ASSERT_TRUE(SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, limit,
                                         &allowed));
         EXPECT_EQ(allowed, static_cast<DWORD_PTR>(TRUE)) << "the agent must not hold the session's end up";
         // Windows ends the process once this is answered: the answer waits
         // until the agent has quit.
         DWORD_PTR ignored = 0;
         SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, limit, &ignored);
       }},
      {"taskkill without /F",
       [this](HWND) {
         std::wstring command = L"taskkill.exe /PID " + std::to_wstring(GetProcessId(process_));
         std::wstring desktop = desktop_name();
         STARTUPINFOW startup{};
         startup.cb = sizeof startup;
         startup.lpDesktop = desktop.data();
         PROCESS_INFORMATION info{};
         ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &info))
             << GetLastError();
         WaitForSingleObject(info.hProcess, static_cast<DWORD>(kPatience.count() * 1000));
         CloseHandle(info.hThread);
         CloseHandle(info.hProcess);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (process_ != nullptr) {
      CloseHandle(process_);
      process_ = nullptr;
    }
    std::error_code ignored;
    fs::remove(home_.path() / "AppData" / "Local" / "ZolvanePanel" / "logs" / "agent.log", ignored);
    start();
    HWND window = agent_window();
    ASSERT_NE(window, nullptr) << "the agent ended without showing its tray:\n" << read_file(log_file_);
    // Shown once the tray runs, by which time the agent handles quit requests.
    ASSERT_TRUE(eventually([&] { return in_notification_area(window); }));
    HWND session = session_window_of(process_);
    ASSERT_NE(session, nullptr) << "no session window:\n" << read_file(log_file_);
    c.send(session);
    std::optional<DWORD> status = exit_status();
    ASSERT_TRUE(status) << "the agent did not end:\n" << read_file(log_file_);
    EXPECT_EQ(*status, 0u);
    EXPECT_FALSE(in_notification_area(window));
    std::string log = read_file(log_file_);
    EXPECT_THAT(log, HasSubstr("Received signal 15, shutting down"));
    EXPECT_THAT(log, HasSubstr("Background loop stopped"));
  }
}

// The agent's TrayController over the module, in this process, where the
// menu's items can be read: its menu for a registered member, the pause
// item turning into its counterpart, the counters brought up to date by a
// refresh from another thread, Quit.
TEST_F(TrayWin32, DrawsTheControllersMenuAndActsOnIt) {
  ScopedConfig scoped(Platform::Windows);
  const Config& cfg = scoped.config();
  fs::create_directories(cfg.STATE_FILE.parent_path());
  write_file(cfg.STATE_FILE, R"({"registered": true, "uid": "m-tray"})");
  tray::TrayController* controller = nullptr;
  int registrations = 0;
  tray::TrayController tray_controller(
      {.on_open_registration = [&] { ++registrations; },
       .on_pause_toggle = [&] { controller->toggle_pause(); },
       .on_quit = [&] { controller->stop(); }},
      std::make_unique<tray::Backend>(tray::Backend::module()));
  controller = &tray_controller;
  std::function<void()> refresh = tray_controller.refresher();
  std::vector<std::wstring> first, paused, counted;
  auto labels = [](const std::vector<MenuEntry>& menu) {
    std::vector<std::wstring> out;
    for (const MenuEntry& entry : menu) out.push_back(entry.separator ? L"-" : entry.label);
    return out;
  };
  // Quit ends the loop: nothing can be waited for behind it.
  auto open_menu = [&](HWND w, std::vector<std::wstring>& shown, std::initializer_list<WPARAM> keys,
                       bool then_settle = true) {
    notify(w, WM_CONTEXTMENU);
    HWND menu_window = popup();
    ASSERT_NE(menu_window, nullptr);
    shown = labels(read_menu(reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0))));
    press(menu_window, keys);
    if (then_settle) settle(w);
  };
  Driver driver([&] {
    HWND w = nullptr;
    eventually([&] { return (w = FindWindowW(WINDOW_CLASS, L"zolvanepanel")) != nullptr; });
    ASSERT_NE(w, nullptr);
    // Up five times from nothing: Quit, About, Show logs, the profile item,
    // the pause item.
    open_menu(w, first, {VK_UP, VK_UP, VK_UP, VK_UP, VK_UP, VK_RETURN});
    write_file(cfg.STATE_FILE, R"({"registered": true, "uid": "m-tray", "stats": {"urls_uploaded": 1234567,
        "last_upload_at": "2026-05-15T09:30:12.345678+00:00"}})");
    open_menu(w, paused, {VK_ESCAPE});
    refresh();
    settle(w);
    open_menu(w, counted, {VK_UP, VK_RETURN}, false);
  });
  tray_controller.run();
  EXPECT_THAT(first, ElementsAre(L"0 visits uploaded \u00b7 last sync: never", L"-", L"Pause tracking",
                                 L"Update my profile\u2026", L"-", L"Show logs", L"About Zolvane Panel", L"-",
                                 L"Quit"));
  ASSERT_EQ(paused.size(), first.size());
  EXPECT_EQ(paused[0], first[0]) << "the counters changed without a refresh";
  EXPECT_EQ(paused[2], L"Resume tracking");
  ASSERT_EQ(counted.size(), first.size());
  EXPECT_EQ(counted[0], L"1,234,567 visits uploaded \u00b7 last sync: 2026-05-15 09:30:12");
  EXPECT_TRUE(tray_controller.paused());
  EXPECT_EQ(registrations, 0);
}

// ---------------------------------------------------------------- openers

// A file type and a URL scheme of the test's own, opened by this very
// program (see main), which notes what it was given. Registered in
// HKEY_CLASSES_ROOT itself: Wine's does not take in HKCU\Software\Classes,
// and the Wine prefix is the test run's own.
class TrayWin32Openers : public ::testing::Test {
 protected:
  static constexpr wchar_t kExtension[] = L".zolvanetraytest";
  static constexpr wchar_t kProgId[] = L"ZolvanePanel.TrayTest";
  static constexpr wchar_t kScheme[] = L"zolvanetraytest";

  void SetUp() override {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --note-opened \"%1\"";
    set_value(std::wstring() + kExtension, nullptr, kProgId);
    set_value(std::wstring() + kProgId + L"\\shell\\open\\command", nullptr, command);
    set_value(std::wstring() + kScheme, nullptr, L"URL:Zolvane tray test");
    set_value(std::wstring() + kScheme, L"URL Protocol", L"");
    set_value(std::wstring() + kScheme + L"\\shell\\open\\command", nullptr, command);
    SetEnvironmentVariableW(L"ZOLVANE_TRAY_TEST_NOTE", wide(path_text(note_)).c_str());
  }
  void TearDown() override {
    for (const std::wstring& key : {std::wstring(kExtension), std::wstring(kProgId), std::wstring(kScheme)}) {
      RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    }
    SetEnvironmentVariableW(L"ZOLVANE_TRAY_TEST_NOTE", nullptr);
  }

  static void set_value(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }

  // What the handler was given, once it has noted it.
  std::string noted() {
    std::string text;
    eventually([&] {
      std::error_code ec;
      if (!fs::exists(note_, ec)) return false;
      text = read_file(note_);
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }

  TempDir dir_;
  fs::path note_ = dir_.path() / "opened.txt";
  tray::Backend backend_{&module_table()};
};

TEST_F(TrayWin32Openers, OpenPathStartsTheAssociatedApplicationWithThePath) {
  // A name outside the ANSI code page: the path must reach the handler as
  // UTF-16, never through it.
  fs::path file = dir_.path() / fs::path(wide("Zo\u00eb \u65e5\u672c.zolvanetraytest"));
  write_file(file, "log line\r\n");
  backend_.open_path(file);
  EXPECT_EQ(noted(), path_text(file) + "\n");
}

TEST_F(TrayWin32Openers, OpenUriStartsTheSchemesHandler) {
  backend_.open_uri("zolvanetraytest://about/panel?x=1");
  EXPECT_THAT(noted(), HasSubstr("zolvanetraytest://about/panel?x=1"));
}

TEST_F(TrayWin32Openers, OpeningAMissingFileFailsWithTheReason) {
  fs::path missing = dir_.path() / "absent.zolvanetraytest";
  try {
    backend_.open_path(missing);
    ADD_FAILURE() << "opening a missing file succeeded";
  } catch (const tray::BackendError& e) {
    EXPECT_THAT(e.what(), HasSubstr("absent.zolvanetraytest"));
    EXPECT_THAT(e.what(), HasSubstr("cannot find it"));
  }
}

}  // namespace
}  // namespace zolvane::testing

int main(int argc, char** argv) {
  // Started by the shell as the test's file and scheme handler: note the
  // argument, as UTF-8, where the test reads it.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargc == 3 && std::wstring(wargv[1]) == L"--note-opened") {
    wchar_t note[MAX_PATH * 2];
    if (GetEnvironmentVariableW(L"ZOLVANE_TRAY_TEST_NOTE", note, MAX_PATH * 2) == 0) return 2;
    // Written aside and renamed into place, so that the test never reads a
    // note half written or still open.
    std::string text = zolvane::path_text(std::filesystem::path(wargv[2])) + "\n";
    std::wstring partial = std::wstring(note) + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(partial.c_str(), note, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
  }
  LocalFree(wargv);

  // A desktop of the test's own: its windows, pop-up menus and notification
  // area are the test's alone, and work even when the Wine session began
  // without a display.
  std::wstring name = L"zolvane-tray-test-" + std::to_wstring(GetCurrentProcessId());
  zolvane::testing::g_desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (zolvane::testing::g_desktop == nullptr || !SetThreadDesktop(zolvane::testing::g_desktop)) {
    std::fprintf(stderr, "tray_win32_test: cannot make a desktop of its own (error %lu)\n", GetLastError());
    return 1;
  }
  zolvane::testing::g_main_thread = GetCurrentThreadId();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
