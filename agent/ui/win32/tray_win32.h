// What the Windows tray module's window answers to: the shell addresses the
// icon by the window and the icon's number, and sends its notifications
// (clicks, the context-menu request) as the callback message, in the form
// of NOTIFYICON_VERSION_4 (the event in the low word of lParam, the icon's
// number in the high word, the anchor point in wParam). The module's own
// tests find the window and speak to it as the shell would.
#pragma once

#include <windows.h>

namespace zolvane::tray_win32 {

// The class of the hidden top-level window that owns the icon; the window's
// name is the icon's name (icon_new's `id`). Top-level rather than
// message-only: only top-level windows hear the "TaskbarCreated" broadcast,
// and a pop-up menu needs an owner that can be brought to the foreground.
inline constexpr wchar_t WINDOW_CLASS[] = L"ZolvanePanelTrayWindow";
// uID of the one icon a window shows.
inline constexpr UINT ICON_NUMBER = 1;
// uCallbackMessage of the icon.
inline constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;

}  // namespace zolvane::tray_win32
