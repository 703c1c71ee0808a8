// The rules of the registration window that need no toolkit: which address
// is the local page, where a navigation may go, which bridge calls exist.
// Plain C++ so that the Linux tests hold the macOS module to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvane::macos {

inline constexpr const char* kHandlerName = "zolvane";

// Defined at document start in the top frame of the local page only. It
// captures what it uses before any script of the page runs, so that the page
// cannot change how calls travel. The arguments travel as JSON text made
// here (WebKit silently drops a message it cannot clone), and the answer
// comes back as JSON text that is parsed here. A call whose handler fails
// is rejected with an Error whatever WebKit rejects with.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zolvane;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var slice = Array.prototype.slice;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var P = Promise;
  var E = Error;
  function asError(e) {
    if (e instanceof E) return e;
    return new E(e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));
  }
  function call(method, args) {
    return new P(function (resolve, reject) {
      var sent;
      try {
        sent = post({ method: method, args: stringify(slice.call(args)) });
      } catch (e) {
        reject(asError(e));
        return;
      }
      sent.then(function (text) {
        try {
          resolve(parse(text));
        } catch (e) {
          reject(new E("the agent's answer is not JSON"));
        }
      }, function (e) { reject(asError(e)); });
    });
  }
  var bridge = Object.freeze({
    submit_registration: function () { return call('submit_registration', arguments); },
    submit_login: function () { return call('submit_login', arguments); },
    close_window: function () { return call('close_window', arguments); }
  });
  Object.defineProperty(window, 'zolvaneBridge', { value: bridge, writable: false, configurable: false, enumerable: true });
})();)JS";

// Keeps the page's text from being selected, except in the fields, when the
// window is made without selectable text.
inline constexpr const char* kNoSelectionScript = R"JS((function () {
  var style = document.createElement('style');
  style.textContent = '*, *::before, *::after { -webkit-user-select: none !important; user-select: none !important; }\n' +
    'input, textarea, [contenteditable] { -webkit-user-select: text !important; user-select: text !important; }\n';
  (document.head || document.documentElement).appendChild(style);
})();)JS";

inline bool is_bridge_method(std::string_view name) {
  return name == "submit_registration" || name == "submit_login" || name == "close_window";
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

// http: and https: addresses with a host, the only ones handed to the
// default browser.
inline bool is_web_address(std::string_view url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

// The bytes that %XX escapes stand for; false when an escape is malformed
// or stands for a NUL byte, which no file name holds.
inline bool percent_decode(std::string_view text, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hex(text[i + 1]);
    int low = hex(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// An absolute path with "." and ".." segments and repeated slashes
// resolved, the way the address bar of a browser resolves them.
inline std::string normalise_path(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// Whether `url` is the file address of the local page `page_file` (an
// absolute path), its fragment aside. A query, a host other than
// localhost, or an escape that does not decode makes it another address.
inline bool is_page_address(std::string_view url, std::string_view page_file) {
  if (!starts_with_ignoring_case(url, "file://")) return false;
  std::string_view rest = url.substr(7);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.find('?') != std::string_view::npos) return false;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return false;
  std::string path;
  if (!percent_decode(rest.substr(slash), path)) return false;
  return normalise_path(path) == normalise_path(page_file);
}

enum class Navigation { Load, OpenInBrowser, Refuse };

// Where a navigation of the web view may go: the local page loads in the
// window; a web address that the member followed (a link, or one that
// would open a new window) opens in the default browser; anything else is
// refused, so the window never shows another page.
inline Navigation decide_navigation(std::string_view url, std::string_view page_file, bool link_activated,
                                    bool new_window) {
  if (!new_window && is_page_address(url, page_file)) return Navigation::Load;
  if (is_web_address(url) && (link_activated || new_window)) return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

// Whether a bridge message may reach the agent: sent from the main frame
// while that frame shows the local page.
inline bool may_call(bool main_frame, std::string_view frame_url, std::string_view page_file) {
  return main_frame && is_page_address(frame_url, page_file);
}

}  // namespace zolvane::macos
