// The Windows user-interface module's tray backend: a notification-area icon
// (Shell_NotifyIconW) owned by a hidden window of the thread that runs it,
// with a pop-up menu (TrackPopupMenuEx), WIC for the PNG image and the
// shell's openers. Loaded by the core at run time (tray_backend.h); it never
// throws across the boundary.
//
// Everything the module does on the icon's behalf arrives as a message to
// that window and is handled from whatever loop dispatches it: icon_run's,
// or a loop nested in it (the pop-up menu's own, a window an action opens).
#include <windows.h>
#include <shellapi.h>
#include <wincodec.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ui/tray_backend.h"
#include "ui/win32/tray_win32.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

using namespace zolvane::tray_win32;

// Posted to the window: run the next queued task; end a pop-up menu because
// icon_stop came.
constexpr UINT kRunTaskMessage = WM_APP + 2;
constexpr UINT kStopMessage = WM_APP + 3;

// A single click waits this long for a second one before it opens the menu
// (see on_notification).
constexpr UINT_PTR kClickTimer = 1;
// Adding the icon again after the shell refused it.
constexpr UINT_PTR kAddRetryTimer = 2;
constexpr UINT kAddRetryFirstMs = 2000;
constexpr UINT kAddRetryLongestMs = 60000;

// A menu item's command id is 16 bits (WM_COMMAND's LOWORD): the menu's
// generation in the high 7 bits and the item's position plus one in the low
// 8, so that a choice made on a menu since replaced can be recognised and
// dropped. A menu shows at most kMaxItems items.
constexpr std::size_t kMaxItems = 255;

UINT command_id(unsigned generation, std::size_t position) {
  return ((generation & 0x7Fu) << 8) | static_cast<UINT>(position + 1);
}

HINSTANCE module_instance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// ---------------------------------------------------------------- texts

std::wstring widen(const char* text) {
  if (text == nullptr || *text == '\0') return {};
  // Bytes that are not UTF-8 become U+FFFD.
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
  out.resize(static_cast<std::size_t>(length) - 1);
  return out;
}

std::string narrow(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(length) - 1);
  return out;
}

// A copy for the caller, released with free_text; NULL when out of memory.
char* copy_text(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char* failure_text(const char* what, DWORD code) {
  std::string text = what;
  wchar_t* message = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) {
    std::string reason = narrow(message);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                               reason.back() == '.')) {
      reason.pop_back();
    }
    text += ": " + reason;
  } else {
    text += ": error " + std::to_string(code);
  }
  if (message != nullptr) LocalFree(message);
  return copy_text(text);
}

// A menu label as Windows shows it: "&" would underline the next letter and
// a tab would start the accelerator column.
std::wstring menu_label(const char* label) {
  std::wstring out;
  for (wchar_t c : widen(label)) {
    if (c == L'&') out += L'&';
    out += c == L'\t' ? L' ' : c;
  }
  return out;
}

// ---------------------------------------------------------------- the image

HICON icon_from_bgra(const std::vector<BYTE>& pixels, int size) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down rows, as WIC gives them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  std::memcpy(bits, pixels.data(), pixels.size());
  // With an alpha channel the mask is not drawn, but an icon must have one.
  std::vector<BYTE> mask_bits(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, mask_bits.data());
  HICON icon = nullptr;
  if (mask != nullptr) {
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    icon = CreateIconIndirect(&info);
    DeleteObject(mask);
  }
  DeleteObject(color);
  return icon;
}

template <typename T>
void release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// The PNG file decoded and scaled to `size` × `size` by WIC (Windows' own
// codecs, also Wine's), or NULL when it cannot be read as an image.
HICON load_png_icon(const std::wstring& path, int size) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HICON icon = nullptr;
  IWICImagingFactory* factory = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapScaler* scaler = nullptr;
  IWICFormatConverter* converter = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                   WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateBitmapScaler(&scaler)) &&
      SUCCEEDED(scaler->Initialize(frame, static_cast<UINT>(size), static_cast<UINT>(size),
                                   WICBitmapInterpolationModeFant)) &&
      SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(scaler, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                      WICBitmapPaletteTypeCustom))) {
    // Straight (not premultiplied) alpha, which is what an icon's colour
    // bitmap holds.
    std::vector<BYTE> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    if (SUCCEEDED(converter->CopyPixels(nullptr, static_cast<UINT>(size) * 4, static_cast<UINT>(pixels.size()),
                                        pixels.data()))) {
      icon = icon_from_bgra(pixels, size);
    }
  }
  release(converter);
  release(scaler);
  release(frame);
  release(decoder);
  release(factory);
  if (SUCCEEDED(com)) CoUninitialize();
  return icon;
}

// ---------------------------------------------------------------- the task queue

struct Task {
  zolvane_tray_task_fn fn = nullptr;
  void* data = nullptr;
};

// One per process, as `post` names no icon. Tasks wait here until a loop
// runs: `target` is the window of the icon whose icon_run is running, and
// one kRunTaskMessage at a time is on its way to it while tasks wait.
struct TaskQueue {
  std::mutex mutex;
  std::deque<Task> tasks;
  HWND target = nullptr;
  bool wake_posted = false;
};

// Never destroyed: other threads may still post while the process ends.
TaskQueue& task_queue() {
  static TaskQueue* queue = new TaskQueue;
  return *queue;
}

// Called with the queue's mutex held.
void wake_locked(TaskQueue& queue) {
  if (queue.target != nullptr && !queue.wake_posted && !queue.tasks.empty()) {
    queue.wake_posted = PostMessageW(queue.target, kRunTaskMessage, 0, 0) != FALSE;
  }
}

// Runs one task per message, and asks for the next before running it: a
// task that runs a loop of its own (a window, a modal dialog) lets the
// tasks behind it run from that loop, still in their order.
void run_next_task(HWND window) {
  TaskQueue& queue = task_queue();
  Task task;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.target != window) return;
    queue.wake_posted = false;
    if (queue.tasks.empty()) return;
    task = queue.tasks.front();
    queue.tasks.pop_front();
    wake_locked(queue);
  }
  task.fn(task.data);
}

// Ends `window`'s hold on the queue: tasks posted from now on wait for the
// next loop. Nothing changes when another icon's loop holds it by now.
void stop_running_tasks(HWND window) {
  TaskQueue& queue = task_queue();
  std::lock_guard lock(queue.mutex);
  if (queue.target == window) {
    queue.target = nullptr;
    queue.wake_posted = false;
  }
}

int post(zolvane_tray_task_fn fn, void* data) {
  TaskQueue& queue = task_queue();
  std::lock_guard lock(queue.mutex);
  try {
    queue.tasks.push_back(Task{fn, data});
  } catch (...) {
    return 1;
  }
  if (queue.target != nullptr && !queue.wake_posted) {
    wake_locked(queue);
    if (!queue.wake_posted) {
      // The window's message queue is full: the caller keeps its task.
      queue.tasks.pop_back();
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- the icon

struct Icon {
  HWND window = nullptr;
  std::wstring tip;
  HICON image = nullptr;
  bool owns_image = false;
  zolvane_tray_activate_fn activate = nullptr;
  void* context = nullptr;
  std::atomic<bool> stop_requested{false};

  bool running = false;   // icon_run is running: the icon belongs in the notification area
  bool in_shell = false;  // the shell has accepted it
  UINT add_retry_ms = 0;

  HMENU menu = nullptr;
  std::vector<HMENU> retired;  // replaced while a pop-up menu showed them
  std::vector<std::uint64_t> actions;  // by position in `menu`; 0 for none
  UINT default_id = 0;  // the enabled default item's command id, or 0
  unsigned generation = 0;
  bool menu_open = false;

  POINT click_point{};
  DWORD double_click_at = 0;
  bool double_click_seen = false;
};

UINT g_taskbar_created = 0;

NOTIFYICONDATAW notify_data(const Icon& icon, UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = icon.window;
  data.uID = ICON_NUMBER;
  data.uFlags = flags;
  data.uCallbackMessage = CALLBACK_MESSAGE;
  data.hIcon = icon.image;
  // The tip holds 127 characters; a surrogate pair is not cut in two.
  std::size_t length = std::min(icon.tip.size(), std::size(data.szTip) - 1);
  if (length > 0 && length < icon.tip.size() && IS_HIGH_SURROGATE(icon.tip[length - 1])) --length;
  std::wmemcpy(data.szTip, icon.tip.data(), length);
  data.szTip[length] = L'\0';
  return data;
}

bool add_to_shell(Icon& icon) {
  NOTIFYICONDATAW data = notify_data(icon, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  // A busy Explorer can time an add out and still make it: then the icon is
  // there and answers to a modify.
  if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  // Asks for the newer notifications (NIN_SELECT, NIN_KEYSELECT,
  // WM_CONTEXTMENU with the anchor point); an older shell keeps the bare
  // mouse messages, which on_notification understands as well.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

// Puts the icon in the notification area; when the shell refuses (no
// taskbar yet, a hung Explorer), tries again later, less and less often.
// A new taskbar announces itself with "TaskbarCreated" in any case.
void show_in_shell(Icon& icon) {
  icon.in_shell = add_to_shell(icon);
  if (icon.in_shell) {
    KillTimer(icon.window, kAddRetryTimer);
    icon.add_retry_ms = 0;
    return;
  }
  icon.add_retry_ms = icon.add_retry_ms == 0 ? kAddRetryFirstMs : std::min(icon.add_retry_ms * 2, kAddRetryLongestMs);
  SetTimer(icon.window, kAddRetryTimer, icon.add_retry_ms, nullptr);
}

void remove_from_shell(Icon& icon) {
  KillTimer(icon.window, kAddRetryTimer);
  icon.add_retry_ms = 0;
  if (icon.in_shell) {
    NOTIFYICONDATAW data = notify_data(icon, 0);
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon.in_shell = false;
  }
}

// The pop-up menu at `at`, in the loop TrackPopupMenuEx runs. The choice is
// posted as WM_COMMAND, so that it reaches the action only once the menu
// and the notification that opened it are done with.
void show_menu(Icon& icon, POINT at) {
  KillTimer(icon.window, kClickTimer);
  if (icon.menu_open || icon.menu == nullptr || icon.stop_requested.load()) return;
  icon.menu_open = true;
  // Without it the menu stays open when the member clicks elsewhere.
  SetForegroundWindow(icon.window);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN |
               (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  UINT chosen = static_cast<UINT>(TrackPopupMenuEx(icon.menu, flags, at.x, at.y, icon.window, nullptr));
  icon.menu_open = false;
  // The same: the next pop-up would not close on a click elsewhere (the
  // switch to the foreground completes with the next message).
  PostMessageW(icon.window, WM_NULL, 0, 0);
  for (HMENU retired : icon.retired) DestroyMenu(retired);
  icon.retired.clear();
  if (chosen != 0) PostMessageW(icon.window, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
}

void choose(Icon& icon, UINT id) {
  if (icon.stop_requested.load()) return;
  std::size_t position = id & 0xFFu;
  if (position == 0 || (id >> 8) != (icon.generation & 0x7Fu) || position > icon.actions.size()) return;
  std::uint64_t action = icon.actions[position - 1];
  if (action != 0 && icon.activate != nullptr) icon.activate(icon.context, action);
}

// What the shell reports of the member's gestures. The right button, the
// context-menu key and Enter on the focused icon open the menu. A double
// click chooses the default item (the bold one), or opens the menu when
// there is none. A single click opens the menu too, but only once no
// second click has followed within the double-click time: opened at once,
// the menu would swallow the second click of every double click.
void on_notification(Icon& icon, WPARAM wparam, LPARAM lparam) {
  UINT event;
  POINT at{};
  // Told apart by their form rather than by what NIM_SETVERSION answered:
  // a notification can arrive while the add is still waiting for the shell
  // (the thread handles sent messages meanwhile), before the version is
  // known. The newer form carries the icon's number in the high word.
  if (HIWORD(lparam) != 0) {
    event = LOWORD(lparam);
    at = POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    event = static_cast<UINT>(lparam);
    GetCursorPos(&at);
    // The older protocol reports the bare mouse messages.
    if (event == WM_RBUTTONUP) event = WM_CONTEXTMENU;
    else if (event == WM_LBUTTONUP) event = NIN_SELECT;
    else if (event != WM_LBUTTONDBLCLK) return;
  }
  switch (event) {
    case WM_CONTEXTMENU:
    case NIN_KEYSELECT:
      show_menu(icon, at);
      break;
    case NIN_SELECT:
      if (icon.double_click_seen && GetTickCount() - icon.double_click_at <= GetDoubleClickTime()) {
        icon.double_click_seen = false;  // the release of the double click's second press
        break;
      }
      icon.click_point = at;
      SetTimer(icon.window, kClickTimer, GetDoubleClickTime(), nullptr);
      break;
    case WM_LBUTTONDBLCLK:
      KillTimer(icon.window, kClickTimer);
      icon.double_click_seen = true;
      icon.double_click_at = GetTickCount();
      if (icon.default_id != 0) {
        PostMessageW(icon.window, WM_COMMAND, MAKEWPARAM(icon.default_id, 0), 0);
      } else {
        show_menu(icon, at);
      }
      break;
    default:
      break;
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* icon = reinterpret_cast<Icon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (icon == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case CALLBACK_MESSAGE:
      on_notification(*icon, wparam, lparam);
      return 0;
    case WM_COMMAND:
      choose(*icon, LOWORD(wparam));
      return 0;
    case kRunTaskMessage:
      run_next_task(window);
      return 0;
    case kStopMessage:
      if (icon->menu_open) EndMenu();
      return 0;
    case WM_TIMER:
      KillTimer(window, wparam);
      if (wparam == kClickTimer) {
        show_menu(*icon, icon->click_point);
      } else if (wparam == kAddRetryTimer && icon->running && !icon->in_shell) {
        show_in_shell(*icon);
      }
      return 0;
    case WM_CLOSE:
      // The window lives as long as the icon; only icon_stop ends it.
      return 0;
    default:
      break;
  }
  if (message == g_taskbar_created && g_taskbar_created != 0) {
    // Explorer started again and knows no icon: the new taskbar must be
    // told afresh.
    if (icon->running) {
      icon->in_shell = false;
      show_in_shell(*icon);
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool register_window_class() {
  static const bool registered = [] {
    g_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = module_instance();
    window_class.lpszClassName = WINDOW_CLASS;
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

void* icon_new(const char* id, const char* image_path, const char* title, zolvane_tray_activate_fn activate,
               void* context, char** error) {
  if (!register_window_class()) {
    if (error) *error = failure_text("cannot register the tray's window class", GetLastError());
    return nullptr;
  }
  auto* icon = new (std::nothrow) Icon;
  if (icon == nullptr) {
    if (error) *error = copy_text("out of memory");
    return nullptr;
  }
  icon->activate = activate;
  icon->context = context;
  icon->tip = widen(title);
  // Never shown; a tool window so that nothing of it reaches the taskbar or
  // Alt+Tab.
  icon->window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, widen(id).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, module_instance(), icon);
  if (icon->window == nullptr) {
    DWORD code = GetLastError();
    if (error) {
      // Wine without a display refuses windows without saying why.
      *error = code != 0 ? failure_text("cannot create the tray's window", code)
                         : copy_text("cannot create the tray's window (no desktop to show it on?)");
    }
    delete icon;
    return nullptr;
  }
  int size = GetSystemMetrics(SM_CXSMICON);
  icon->image = load_png_icon(widen(image_path), size > 0 ? size : 16);
  icon->owns_image = icon->image != nullptr;
  // An image that cannot be read leaves the member the application's
  // generic icon rather than no tray at all.
  if (icon->image == nullptr) icon->image = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  return icon;
}

void icon_set_menu(void* handle, const zolvane_tray_item* items, size_t count) {
  auto* icon = static_cast<Icon*>(handle);
  ++icon->generation;
  HMENU menu = CreatePopupMenu();
  std::vector<std::uint64_t> actions;
  UINT default_id = 0;
  count = std::min(count, kMaxItems);
  for (std::size_t i = 0; menu != nullptr && i < count; ++i) {
    const zolvane_tray_item& item = items[i];
    if (item.label == nullptr) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      actions.push_back(0);
      continue;
    }
    UINT id = command_id(icon->generation, i);
    AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), id, menu_label(item.label).c_str());
    actions.push_back(item.action_id);
    if (item.is_default && GetMenuDefaultItem(menu, FALSE, 0) == static_cast<UINT>(-1)) {
      SetMenuDefaultItem(menu, id, FALSE);
      if (item.enabled) default_id = id;
    }
  }
  if (icon->menu != nullptr) {
    // A pop-up still showing the old menu keeps it until it closes; what is
    // chosen there no longer matches the generation and is dropped.
    if (icon->menu_open) {
      icon->retired.push_back(icon->menu);
    } else {
      DestroyMenu(icon->menu);
    }
  }
  icon->menu = menu;
  icon->actions = menu != nullptr ? std::move(actions) : std::vector<std::uint64_t>{};
  icon->default_id = menu != nullptr ? default_id : 0;
}

void icon_set_title(void* handle, const char* title) {
  auto* icon = static_cast<Icon*>(handle);
  icon->tip = widen(title);
  if (icon->in_shell) {
    NOTIFYICONDATAW data = notify_data(*icon, NIF_TIP | NIF_SHOWTIP);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
}

void icon_run(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  if (icon->stop_requested.load()) return;
  icon->running = true;
  show_in_shell(*icon);
  TaskQueue& queue = task_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.target = icon->window;
    queue.wake_posted = false;
    wake_locked(queue);
  }
  MSG message;
  while (!icon->stop_requested.load()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) break;
    // WM_QUIT (0) is not ours to act on: only icon_stop ends the icon.
    if (got == 0) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  stop_running_tasks(icon->window);
  KillTimer(icon->window, kClickTimer);
  icon->running = false;
  remove_from_shell(*icon);
}

void icon_stop(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  icon->stop_requested.store(true);
  // Wakes the loop; a pop-up menu open at the time is closed.
  PostMessageW(icon->window, kStopMessage, 0, 0);
}

void icon_free(void* handle) {
  auto* icon = static_cast<Icon*>(handle);
  if (icon == nullptr) return;
  stop_running_tasks(icon->window);
  remove_from_shell(*icon);
  SetWindowLongPtrW(icon->window, GWLP_USERDATA, 0);
  DestroyWindow(icon->window);
  if (icon->menu != nullptr) DestroyMenu(icon->menu);
  for (HMENU retired : icon->retired) DestroyMenu(retired);
  if (icon->owns_image) DestroyIcon(icon->image);
  delete icon;
}

// ---------------------------------------------------------------- openers

// The shell's default verb for `target`: a web address in the default
// browser, a file in the application associated with its type. Returns
// once the handler has been started, without waiting for it.
int shell_open(const std::wstring& target, char** error) {
  // The shell may hand the work to COM objects, which want an apartment.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error dialog: the failure goes back to the caller, which logs it.
  // NOASYNC: the launch is complete when this returns.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL opened = ShellExecuteExW(&info);
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (opened) return 0;
  if (error) *error = failure_text("no application could open it", code);
  return 1;
}

int open_uri(const char* uri, char** error) { return shell_open(widen(uri), error); }

int open_path(const char* path, char** error) {
  std::wstring wide = widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (error) *error = failure_text("cannot find it", GetLastError());
    return 1;
  }
  return shell_open(wide, error);
}

void free_text(char* text) { std::free(text); }

const zolvane_tray_backend kBackend = {
    ZOLVANE_TRAY_BACKEND_ABI, icon_new, icon_set_menu, icon_set_title, icon_run, icon_stop, icon_free,
    open_uri,                 open_path, free_text,      post,
};

}  // namespace

extern "C" __declspec(dllexport) const zolvane_tray_backend* zolvane_tray_backend_v1(void) { return &kBackend; }
