// The tray icon: its title and menu, built afresh from the state document,
// and the few things it does itself (showing the log, the About page).
// Opening the registration window, pausing the uploads and quitting belong
// to whoever creates the controller and are handed in as callbacks.
//
// Drawing the icon is left to a user-interface module loaded at run time
// (see tray_backend.h), so that the core links no GUI library. The menu and
// title are plain data here and can be examined without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/platform.h"
#include "ui/tray_backend.h"

namespace zolvane::tray {

// The icon's name on the desktop.
inline constexpr std::string_view ICON_NAME = "zolvanepanel";
// The file names of the modules that draw the tray: GTK with AppIndicator
// on Linux and other systems, Shell_NotifyIcon on Windows, NSStatusItem on
// macOS.
inline constexpr std::string_view TRAY_MODULE_FILE = "zolvane_ui_tray_gtk.so";
inline constexpr std::string_view TRAY_MODULE_FILE_WINDOWS = "zolvane_ui_tray_win32.dll";
inline constexpr std::string_view TRAY_MODULE_FILE_MACOS = "zolvane_ui_tray_macos.dylib";
// The icon images under resource_dir()/assets, in the order they are tried.
inline constexpr std::string_view ICON_FILES[] = {"zolvane-tray-44.png", "zolvane-tray-32.png",
                                                  "zolvane-tray-22.png", "zolvane-icon-32.png"};

// The user-interface module cannot be found, loaded or used, or one of its
// operations failed.
class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operations of a user-interface module, with failures as BackendError.
// A Backend only refers to the module's table, which lives as long as the
// process; copies are cheap.
class Backend {
 public:
  explicit Backend(const zolvane_tray_backend* table);

  // The tray module of this installation, loaded on first use and kept for
  // the life of the process. Looked for beside the executable, then in
  // the installed module directory (ui_module::candidates), which the build
  // tree has too. Throws BackendError when none can be loaded; the next call
  // tries again.
  static Backend module();

  // Where module() looks, in order.
  static std::vector<std::filesystem::path> module_candidates();

  const zolvane_tray_backend& table() const { return *table_; }

  void open_uri(const std::string& uri) const;
  void open_path(const std::filesystem::path& path) const;
  // Hands `task` to the icon's loop, to run on its thread (see the module's
  // post). Any thread may call it. Throws BackendError when the module
  // cannot queue it.
  void post(std::function<void()> task) const;

 private:
  const zolvane_tray_backend* table_;
};

// A menu entry. A separator is an entry of its own, with no label or action.
struct MenuItem {
  std::string label;
  std::function<void()> action;  // empty: none
  bool enabled = true;
  bool is_default = false;
  bool separator = false;

  static MenuItem make_separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

using Menu = std::vector<MenuItem>;

// The icon's image: a PNG file. Either one of the product's icon files, or
// the fallback, a 32 x 32 opaque black square written to a private
// temporary file that is removed when the image goes away.
class IconImage {
 public:
  static IconImage from_file(std::filesystem::path file);
  // Throws std::filesystem::filesystem_error when the file cannot be written.
  static IconImage black_square();

  IconImage(IconImage&& other) noexcept;
  IconImage& operator=(IconImage&& other) noexcept;
  ~IconImage();

  const std::filesystem::path& path() const { return path_; }
  bool is_fallback() const { return owned_; }

 private:
  IconImage(std::filesystem::path path, bool owned) : path_(std::move(path)), owned_(owned) {}
  void release() noexcept;

  std::filesystem::path path_;
  bool owned_ = false;
};

// The file name of the tray module for `platform`.
std::string_view tray_module_file(Platform platform);

// The first of ICON_FILES in `assets_dir` that exists and is a PNG file (by
// its signature); a file of another kind is passed over. When there is none,
// the black square.
IconImage _load_icon(const std::filesystem::path& assets_dir);
// The same in resource_dir()/assets.
IconImage _load_icon();


// Opens LOG_FILE in the desktop's viewer, creating the log directory (with
// its parents) and an empty log file first when the file is missing. On
// Linux and other systems the default handler of its file:// address opens
// it; on macOS and Windows the application associated with the file.
// Failures pass to the caller.
void _open_logs(const Backend& backend);

// Opens about_url() in the default web browser.
void _open_about(const Backend& backend);

// The file:// address of an absolute path, with the bytes that cannot stand
// in a URI path percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The owner of the tray icon. All its operations run on the main thread,
// except stop, which may also be called from another thread while run
// blocks.
class TrayController {
 public:
  // The creator's actions, each taking and giving nothing, passed by name:
  // TrayController({.on_open_registration = ..., .on_pause_toggle = ...,
  // .on_quit = ...}).
  struct Callbacks {
    std::function<void()> on_open_registration = {};  // "Complete registration…", "Update my profile…"
    std::function<void()> on_pause_toggle = {};       // "Pause tracking", "Resume tracking"
    std::function<void()> on_quit = {};               // "Quit"
  };

  // Not paused, without an icon. Without `backend`, the tray module is
  // loaded when run needs it and also serves "Show logs" and the About item.
  explicit TrayController(Callbacks callbacks, std::unique_ptr<Backend> backend = nullptr);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  bool paused() const { return _paused; }

  // "Zolvane Panel, registration required" while not registered, else
  // "Zolvane Panel, paused" while paused, else "Zolvane Panel".
  std::string _status_title() const;
  // "1,234 visits uploaded · last sync: 2026-05-15 09:30:12".
  std::string _stats_text() const;
  // The menu for the current state document and pause flag. The actions
  // that run a callback refresh the icon afterwards, also when it throws
  // (the failure then passes on).
  Menu _build_menu();

  // Gives the running icon a newly built menu, then a new title; does
  // nothing while there is no icon.
  void refresh();
  // As refresh, but gives the icon a new menu or title only where what it
  // would show differs from what it shows: a rebuilt menu gets new item ids,
  // and a click that meets the rebuild is lost, so a refresh that changes
  // nothing must not rebuild.
  void refresh_if_changed();
  // A function that any thread may call, as often as it likes, to have the
  // icon's loop refresh this controller (refresh_if_changed): while the icon
  // exists it hands a refresh to the loop (throwing BackendError when the module cannot queue
  // it), else it does nothing. Safe to call, and the refreshes it queued
  // safe to run, after the controller has gone: they then do nothing.
  std::function<void()> refresher();
  // Creates and shows the icon and blocks until stop; the icon is removed
  // before it returns. Returns at once when stop came first. Throws
  // BackendError when the tray module is missing or the icon cannot be
  // created.
  void run();
  // Ends run. Before run has created the icon it only makes that run return
  // at once.
  void stop();
  // Flips the paused flag, refreshes, and gives the new value.
  bool toggle_pause();

 private:
  struct Liveness;

  std::function<void()> _refresh_after(std::function<void()> callback);
  const Backend& backend();
  void show_menu(Menu menu);
  static void activate(void* context, std::uint64_t action_id) noexcept;

  std::function<void()> _on_open_registration;
  std::function<void()> _on_pause_toggle;
  std::function<void()> _on_quit;
  bool _paused = false;
  void* _icon = nullptr;

  std::unique_ptr<Backend> backend_;
  // Actions of the menu on show, by the id the module knows them by.
  std::map<std::uint64_t, std::function<void()>> actions_;
  std::uint64_t next_action_id_ = 1;
  // What the icon shows: each item as label, flags and whether it acts; the
  // title.
  std::vector<std::string> shown_menu_;
  std::string shown_title_;
  // Guards _icon and stop_requested_ against a stop from another thread.
  std::mutex icon_mutex_;
  bool stop_requested_ = false;
  // What the refresher's calls and the refreshes they queued find: this
  // controller until its destructor.
  std::shared_ptr<Liveness> liveness_;
};

}  // namespace zolvane::tray
