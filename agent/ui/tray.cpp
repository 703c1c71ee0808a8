/*
 * Turns the stored registration state, the upload counters and the pause flag into a tray title
 * and menu, and hands both to a drawing module through its table of C functions.
 * TrayController::run creates the icon, gives it a first menu and blocks in the module's loop; a
 * click comes back through activate, which finds the action by its id and runs it. Other threads
 * enter through stop or through the function refresher gives, which queues its work on the loop.
 * The icon pointer and the stop request share one mutex, and a shared Liveness record tells late
 * calls whether the controller still exists.
 */
#include "ui/tray.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/config.h"
#include "base/logging.h"
#include "os/os.h"
#include "os/platform.h"
#include "state/storage.h"
#include "ui/ui_module.h"

namespace zolvane::tray {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() { return logging::get_logger("zolvane_panel.tray"); }

std::string group_thousands(const std::string& digits) {
  std::string_view d = digits;
  std::string out;
  // The sign is set aside before grouping; counted as a digit, it would turn "-123" into "-,123".
  if (!d.empty() && d.front() == '-') {
    out = "-";
    d.remove_prefix(1);
  }
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three.
    // For "1234567" that holds with six left and with three left, giving "1,234,567"; the test on
    // i keeps "123" from starting with a comma.
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops on the
    // first byte of character n + 1, so the cut never splits a character, and shorter text comes
    // back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, i);
}

// A message set by the module is copied before it goes back to the module's own free_text, so
// `error` must not be used after this call. The fallback stands in when the module set none.
std::string backend_error_text(const zolvane_tray_backend& table, char* error, const char* fallback) {
  std::string text = error ? error : fallback;
  if (error) table.free_text(error);
  return text;
}

bool is_png_file(const fs::path& file) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  std::ifstream in(file, std::ios::binary);
  std::array<char, 8> head{};
  // A file that cannot be opened or is shorter than eight bytes fails here and counts as no PNG.
  if (!in.read(head.data(), head.size())) return false;
  return std::equal(head.begin(), head.end(), kSignature);
}

// A 32 x 32 PNG of opaque black pixels (RGBA, 8 bits a channel, the pixel
// rows deflated at zlib's best compression).
constexpr unsigned char kBlackSquarePng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x00, 0x2b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xce, 0x21, 0x01, 0x00,
    0x00, 0x0c, 0x04, 0xa1, 0xeb, 0x5f, 0x7a, 0x8b, 0xf1, 0x06, 0x81, 0xa7, 0xea, 0xc6, 0x04, 0x04,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0xb6, 0x81, 0x07,
    0xb7, 0xb5, 0xfc, 0x2e, 0x59, 0x07, 0x7a, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
    0xae, 0x42, 0x60, 0x82,
};

}  // namespace

// ---------------------------------------------------------------- Backend

Backend::Backend(const zolvane_tray_backend* table) : table_(table) {
  // The version is compared before any operation in the table is used, since another version may
  // lay the table out differently.
  if (table_ == nullptr || table_->abi_version != ZOLVANE_TRAY_BACKEND_ABI) {
    throw BackendError("user-interface module has an unknown interface version");
  }
}

std::string_view tray_module_file(Platform platform) {
  switch (platform) {
    case Platform::Windows:
      return TRAY_MODULE_FILE_WINDOWS;
    case Platform::MacOS:
      return TRAY_MODULE_FILE_MACOS;
    case Platform::Other:
      break;
  }
  return TRAY_MODULE_FILE;
}

std::vector<fs::path> Backend::module_candidates() {
  return ui_module::candidates(tray_module_file(running_platform()));
}

Backend Backend::module() {
  static std::mutex mutex;
  static const zolvane_tray_backend* loaded = nullptr;
  // Held through the whole load, so that two threads asking first do not both load the module.
  std::lock_guard lock(mutex);
  if (loaded) return Backend(loaded);
  void* entry_address;
  try {
    entry_address = ui_module::load_symbol(tray_module_file(running_platform()), ZOLVANE_TRAY_BACKEND_SYMBOL);
  } catch (const ui_module::ModuleError& e) {
    throw BackendError(e.what());
  }
  Backend backend(reinterpret_cast<zolvane_tray_backend_entry>(entry_address)());
  // Remembered only once the constructor has accepted the table; a failed load or a wrong version
  // leaves `loaded` null, which is what lets a later call try again.
  loaded = &backend.table();
  return backend;
}

void Backend::open_uri(const std::string& uri) const {
  char* error = nullptr;
  if (table_->open_uri(uri.c_str(), &error) != 0) {
    throw BackendError("cannot open " + uri + ": " + backend_error_text(*table_, error, "unknown failure"));
  }
}

void Backend::open_path(const fs::path& path) const {
  char* error = nullptr;
  if (table_->open_path(path_text(path).c_str(), &error) != 0) {
    throw BackendError("cannot open " + path.string() + ": " + backend_error_text(*table_, error, "unknown failure"));
  }
}

void Backend::post(std::function<void()> task) const {
  // The C interface carries one plain pointer, so the task moves to the heap. Once queued it
  // belongs to `run`, whose unique_ptr frees it even when the task throws; the catch there keeps
  // exceptions from crossing into the module.
  auto* queued = new std::function<void()>(std::move(task));
  auto run = [](void* data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    try {
      (*task)();
    } catch (...) {
      log().exception(std::current_exception(), "Task on the tray's loop failed");
    }
  };
  if (table_->post(run, queued) != 0) {
    // Ownership stays here when queueing fails. This relies on the module not calling `run` after
    // it has reported failure.
    delete queued;
    throw BackendError("cannot hand work to the tray's loop");
  }
}

// ---------------------------------------------------------------- Icon image

IconImage IconImage::from_file(fs::path file) { return IconImage(std::move(file), false); }

IconImage IconImage::black_square() {
  std::string_view png(reinterpret_cast<const char*>(kBlackSquarePng), sizeof kBlackSquarePng);
  try {
    // Marked as owned, so that the image deletes the temporary file; files from from_file are not
    // owned and stay on disk.
    return IconImage(os::write_private_temp_file(fs::temp_directory_path(), "zolvane-tray-", ".png", png), true);
  } catch (const fs::filesystem_error& e) {
    throw fs::filesystem_error("cannot write the fallback icon", e.path1(), e.code());
  }
}

// Clearing the source's ownership leaves one object responsible for the temporary file; otherwise
// the moved-from image would delete it while the new one still names it.
IconImage::IconImage(IconImage&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

IconImage& IconImage::operator=(IconImage&& other) noexcept {
  // Without this test, assigning an image to itself would delete its own temporary file.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

IconImage::~IconImage() { release(); }

void IconImage::release() noexcept {
  if (owned_) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which suits a function run from the
    // destructor; the failure is ignored.
    fs::remove(path_, ec);
    owned_ = false;
  }
}

IconImage _load_icon() { return _load_icon(resource_dir() / "assets"); }

IconImage _load_icon(const fs::path& assets) {
  for (std::string_view name : ICON_FILES) {
    fs::path file = assets / name;
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && is_png_file(file)) return IconImage::from_file(file);
  }
  return IconImage::black_square();
}

// ---------------------------------------------------------------- Openers

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void _open_logs(const Backend& backend) {
  const fs::path& log_file = config().LOG_FILE;
  std::error_code ec;
  if (!fs::exists(log_file, ec)) {
    os::create_private_directories(log_file.parent_path());
    os::File created(os::open_private_file(log_file, os::PrivateFile::Append));
  }
  if (running_platform() == Platform::Other) {
    backend.open_uri(file_uri(log_file));
  } else {
    backend.open_path(log_file);
  }
}

void _open_about(const Backend& backend) { backend.open_uri(about_url()); }

// ---------------------------------------------------------------- Controller

struct TrayController::Liveness {
  // Where both locks are needed, this one is taken before icon_mutex_, as refresher does; taking
  // them the other way round could deadlock.
  std::mutex mutex;
  TrayController* controller = nullptr;  // guarded by mutex; null once it has gone
};

TrayController::TrayController(Callbacks callbacks, std::unique_ptr<Backend> backend)
    : _on_open_registration(std::move(callbacks.on_open_registration)),
      _on_pause_toggle(std::move(callbacks.on_pause_toggle)),
      _on_quit(std::move(callbacks.on_quit)),
      backend_(std::move(backend)),
      liveness_(std::make_shared<Liveness>()) {
  liveness_->controller = this;
}

TrayController::~TrayController() {
  // Waits for a refresher call in progress, which holds this mutex while it uses the controller.
  std::lock_guard lock(liveness_->mutex);
  liveness_->controller = nullptr;
}

std::string TrayController::_status_title() const {
  std::string title(APP_NAME);
  if (!storage::is_registered()) return title + ", registration required";
  if (_paused) return title + ", paused";
  return title;
}

std::string TrayController::_stats_text() const {
  const storage::UploadStats stats = storage::upload_stats();
  std::string last_sync = "never";
  if (stats.last_upload_at) {
    // Nineteen characters reach to the seconds: "2026-05-15T09:30:12.345Z" is cut to
    // "2026-05-15T09:30:12", and the loop below then replaces the T with a space.
    last_sync = first_chars(*stats.last_upload_at, 19);
    for (char& c : last_sync) {
      if (c == 'T') c = ' ';
    }
  }
  return group_thousands(std::to_string(stats.urls_uploaded)) + " visits uploaded \u00b7 last sync: " + last_sync;
}

std::function<void()> TrayController::_refresh_after(std::function<void()> callback) {
  // An empty callback is allowed and leaves just the refresh. The function holds a plain pointer
  // to the controller, so a menu built from it must not be used after the controller has gone.
  return [this, callback = std::move(callback)] {
    try {
      if (callback) callback();
    } catch (...) {
      refresh();
      throw;
    }
    refresh();
  };
}

Menu TrayController::_build_menu() {
  auto item = [](std::string label, std::function<void()> action, bool enabled = true, bool is_default = false) {
    MenuItem it;
    it.label = std::move(label);
    it.action = std::move(action);
    it.enabled = enabled;
    it.is_default = is_default;
    return it;
  };
  // Read once, so that the whole choice of entries below rests on one answer.
  bool is_registered = storage::is_registered();
  Menu menu;
  menu.push_back(item(_stats_text(), nullptr, false));
  menu.push_back(MenuItem::make_separator());
  if (!is_registered) {
    menu.push_back(item("Complete registration\u2026", _refresh_after(_on_open_registration), true, true));
  } else {
    menu.push_back(item(_paused ? "Resume tracking" : "Pause tracking", _refresh_after(_on_pause_toggle)));
    menu.push_back(item("Update my profile\u2026", _refresh_after(_on_open_registration)));
  }
  menu.push_back(MenuItem::make_separator());
  menu.push_back(item("Show logs", [this] { _open_logs(backend()); }));
  menu.push_back(item("About " + std::string(APP_NAME), [this] { _open_about(backend()); }));
  menu.push_back(MenuItem::make_separator());
  menu.push_back(item("Quit", _refresh_after(_on_quit)));
  return menu;
}

const Backend& TrayController::backend() {
  if (!backend_) backend_ = std::make_unique<Backend>(Backend::module());
  return *backend_;
}

namespace {

// Reduces a menu to comparable text, since std::function objects cannot be compared: an enabled
// "Quit" with an action becomes "Quit", a zero byte and "e-a". Actions count by presence alone, so
// a change in what an action does goes unnoticed.
std::vector<std::string> menu_as_shown(const Menu& menu) {
  std::vector<std::string> shown;
  shown.reserve(menu.size());
  for (const MenuItem& item : menu) {
    shown.push_back(item.separator ? std::string("-")
                                   : item.label + '\0' + (item.enabled ? 'e' : '-') + (item.is_default ? 'd' : '-') +
                                         (item.action ? 'a' : '-'));
  }
  return shown;
}

}  // namespace

// Item labels are passed as pointers into `menu`, which lives until this function returns.
void TrayController::show_menu(Menu menu) {
  shown_menu_ = menu_as_shown(menu);
  std::vector<zolvane_tray_item> items;
  std::map<std::uint64_t, std::function<void()>> actions;
  items.reserve(menu.size());
  for (MenuItem& item : menu) {
    if (item.separator) {
      items.push_back(zolvane_tray_item{nullptr, 0, 0, 0});
      continue;
    }
    std::uint64_t id = 0;
    if (item.action) {
      // Ids keep rising across menus, so a late click on an old menu cannot hit a new action. The
      // first menu of an unregistered installation uses 1 to 4 and the next starts at 5; 0 marks
      // an item without an action.
      id = next_action_id_++;
      actions.emplace(id, std::move(item.action));
    }
    items.push_back(zolvane_tray_item{item.label.c_str(), id, item.enabled ? 1 : 0, item.is_default ? 1 : 0});
  }
  backend().table().icon_set_menu(_icon, items.data(), items.size());
  actions_ = std::move(actions);
}

void TrayController::activate(void* context, std::uint64_t action_id) noexcept {
  auto* self = static_cast<TrayController*>(context);
  // The function is noexcept and called from the module, so an exception leaving it would end the
  // process; failures are logged instead.
  try {
    auto it = self->actions_.find(action_id);
    // An id from a menu since replaced is no longer in the map, and the click is dropped.
    if (it == self->actions_.end()) return;
    // The action may rebuild the menu, and with it actions_.
    std::function<void()> action = it->second;
    action();
  } catch (...) {
    log().exception(std::current_exception(), "Tray menu action failed");
  }
}

void TrayController::refresh() {
  if (_icon == nullptr) return;
  show_menu(_build_menu());
  shown_title_ = _status_title();
  backend().table().icon_set_title(_icon, shown_title_.c_str());
}

void TrayController::refresh_if_changed() {
  if (_icon == nullptr) return;
  Menu menu = _build_menu();
  // Building a menu uses up no ids; show_menu assigns them. An unchanged menu can therefore be
  // thrown away while the ids and actions on show stay valid.
  if (menu_as_shown(menu) != shown_menu_) show_menu(std::move(menu));
  std::string title = _status_title();
  if (title != shown_title_) {
    shown_title_ = std::move(title);
    backend().table().icon_set_title(_icon, shown_title_.c_str());
  }
}

std::function<void()> TrayController::refresher() {
  // Captures the shared record instead of the controller, so the function can outlive the
  // controller and still have a valid mutex to lock.
  return [liveness = liveness_] {
    // Held while queueing, so that the controller cannot go meanwhile.
    std::lock_guard alive(liveness->mutex);
    TrayController* self = liveness->controller;
    if (self == nullptr) return;
    // Keeps the icon from being removed between the test below and the post, as run must take this
    // lock before it frees the icon.
    std::lock_guard icon(self->icon_mutex_);
    // Without an icon there is nothing to refresh; run builds the menu
    // afresh when it creates one. With one, backend_ was set before it and
    // stays as it is.
    if (self->_icon == nullptr) return;
    self->backend_->post([liveness] {
      // On the loop's thread, where the controller also ends its life.
      TrayController* controller;
      {
        // Covers just the read, so that threads calling the refresher do not wait while the menu
        // is rebuilt.
        std::lock_guard lock(liveness->mutex);
        controller = liveness->controller;
      }
      if (controller != nullptr) controller->refresh_if_changed();
    });
  };
}

void TrayController::run() {
  const zolvane_tray_backend& table = backend().table();
  // Declared before `release`, so it is destroyed after it: a temporary fallback file stays on
  // disk until the icon has been freed.
  IconImage image = _load_icon();
  {
    std::lock_guard lock(icon_mutex_);
    // Uses up a stop that came before the icon existed, so that it cancels this run and not the
    // one after it.
    if (stop_requested_) {
      stop_requested_ = false;
      return;
    }
    char* error = nullptr;
    shown_title_ = _status_title();
    // Created with the lock held, so a stop from another thread either has set the flag tested
    // above or waits and then finds the icon.
    void* icon = table.icon_new(std::string(ICON_NAME).c_str(), path_text(image.path()).c_str(), shown_title_.c_str(),
                                &TrayController::activate, this, &error);
    if (icon == nullptr) {
      throw BackendError("cannot create the tray icon: " + backend_error_text(table, error, "unknown failure"));
    }
    _icon = icon;
  }
  // Cleans up on each way out from here, including an exception from building the first menu.
  struct Release {
    TrayController& self;
    const zolvane_tray_backend& table;
    ~Release() {
      void* icon;
      {
        std::lock_guard lock(self.icon_mutex_);
        // The pointer is cleared under the lock before the icon is freed below, so stop and the
        // refresher see either a live icon or none. Resetting the flag lets a later run start
        // normally.
        icon = std::exchange(self._icon, nullptr);
        self.stop_requested_ = false;
      }
      self.actions_.clear();
      table.icon_free(icon);
    }
  } release{*this, table};
  show_menu(_build_menu());
  table.icon_run(_icon);
}

void TrayController::stop() {
  std::lock_guard lock(icon_mutex_);
  // Set with or without an icon, since run looks at it before creating one. Holding the lock
  // through icon_stop keeps the icon from being freed during that call.
  stop_requested_ = true;
  if (_icon != nullptr) backend_->table().icon_stop(_icon);
}

bool TrayController::toggle_pause() {
  // Flipped before the refresh, because the title and menu are built from this flag. Without an
  // icon just the flag changes, and run shows it later.
  _paused = !_paused;
  refresh();
  return _paused;
}

}  // namespace zolvane::tray
