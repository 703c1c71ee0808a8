#include "ui/browser_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/text.h"
#include "os/background_work.h"
#include "os/interrupt.h"
#include "os/local_server.h"
#include "ui/registration_window.h"

namespace zolvane::browser_page {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() { return registration_window::log(); }

constexpr std::string_view kPageFile = "registration.html";
// The page allows no connections of its own; served over HTTP its transport
// shim needs to reach this server, and only it.
constexpr std::string_view kNoConnections = "connect-src 'none'";
constexpr std::string_view kOwnConnections = "connect-src 'self'";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

Response plain(int status, std::string_view text) {
  return Response{status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

Response json_answer(int status, const Json& answer) {
  return Response{status, "application/json", to_request_text(answer)};
}

std::string_view content_type_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [ending, type] : kTypes) {
    if (name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending) return type;
  }
  return {};
}

// A path below the page's folder as the page's own links write it: plain
// segments, none hidden, no escapes.
bool plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment.front() == '.') return false;
    for (char c : segment) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

// ------------------------------------------------------------ requests

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::Incomplete) return state_;
  buffer_.append(bytes);
  if (!head_done_) {
    std::size_t head_end = buffer_.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (buffer_.size() > MAX_HEAD_BYTES) state_ = State::TooLarge;
      return state_;
    }
    if (head_end + 4 > MAX_HEAD_BYTES) return state_ = State::TooLarge;
    if (parse_head(head_end) != State::Incomplete) return state_;
    buffer_.erase(0, head_end + 4);
    head_done_ = true;
  }
  if (buffer_.size() >= body_length_) {
    request_.body = buffer_.substr(0, body_length_);
    buffer_.clear();
    state_ = State::Complete;
  }
  return state_;
}

RequestReader::State RequestReader::parse_head(std::size_t head_end) {
  std::string_view head(buffer_.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return state_ = State::Invalid;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return state_ = State::Invalid;
  if (target.empty() || target.front() != '/') return state_ = State::Invalid;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return state_ = State::Invalid;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return state_ = State::Invalid;
  request_.method = std::string(method);
  request_.target = std::string(target);

  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = field.find(':');
    // No folded lines, no name without a value, nothing but a token as name.
    if (colon == std::string_view::npos || colon == 0) return state_ = State::Invalid;
    std::string_view name = field.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return state_ = State::Invalid;
    std::string_view value = trim(field.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return state_ = State::Invalid;
    }
    for (std::string_view single : {"Host", "Origin", "Content-Length", "Content-Type", "Sec-Fetch-Site"}) {
      if (equal_ignoring_case(name, single) && request_.header(single)) return state_ = State::Invalid;
    }
    if (equal_ignoring_case(name, "Transfer-Encoding")) return state_ = State::Invalid;
    request_.headers.emplace_back(std::string(name), std::string(value));
  }

  if (auto length = request_.header("Content-Length")) {
    if (length->empty() || length->size() > 9 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return state_ = State::Invalid;
    }
    body_length_ = static_cast<std::size_t>(std::stoul(*length));
    if (body_length_ > MAX_BODY_BYTES) return state_ = State::TooLarge;
  }
  return state_;
}

std::string Response::text() const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// ------------------------------------------------------------ the site

PageSite::PageSite(fs::path ui_dir, std::uint16_t port, std::string secret)
    : ui_dir_(std::move(ui_dir)), port_(port), secret_(std::move(secret)) {}

std::string PageSite::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + secret_ + "/" + std::string(kPageFile);
}

Route PageSite::route(const Request& request) const {
  auto refuse = [](int status, std::string_view why) { return Route{Route::Kind::Answer, plain(status, why), {}, {}}; };
  if (closed()) return refuse(410, "This registration page has closed.");

  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  std::optional<std::string> host = request.header("Host");
  if (!host || *host != origin.substr(7)) return refuse(403, "Forbidden");
  std::optional<std::string> request_origin = request.header("Origin");
  if (request_origin && *request_origin != origin) return refuse(403, "Forbidden");
  // Sent by current browsers: the page itself (same-origin), or the address
  // opened from outside any page (none).
  if (auto site = request.header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none") {
    return refuse(403, "Forbidden");
  }

  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  if (path.size() < 2) return refuse(403, "Forbidden");
  std::string_view rest = path.substr(1);
  std::size_t slash = rest.find('/');
  std::string_view given = rest.substr(0, slash);
  if (!same_secret(given, secret_) || slash == std::string_view::npos) return refuse(403, "Forbidden");
  rest = rest.substr(slash + 1);

  if (request.method == "POST") {
    // A call from elsewhere than the page would come without our Origin, or
    // (as a form or a simple request) without the JSON type.
    if (!request_origin) return refuse(403, "Forbidden");
    std::string type = request.header("Content-Type").value_or("");
    if (type.substr(0, type.find(';')) != "application/json") return refuse(415, "Calls are JSON.");
    if (rest == "alive") return Route{Route::Kind::Alive, {}, {}, {}};
    constexpr std::string_view kCall = "call/";
    if (rest.substr(0, kCall.size()) == kCall) {
      std::string method(rest.substr(kCall.size()));
      if (method == "close_window") return Route{Route::Kind::Close, {}, method, request.body};
      if (method == "submit_registration" || method == "submit_login") {
        return Route{Route::Kind::Call, {}, method, request.body};
      }
    }
    return refuse(404, "Not Found");
  }
  if (request.method != "GET" && request.method != "HEAD") return refuse(405, "Method Not Allowed");
  Route route{Route::Kind::Answer, file(rest.empty() ? kPageFile : rest), {}, {}};
  if (request.method == "HEAD") route.response.body.clear();
  return route;
}

Response PageSite::file(std::string_view relative) const {
  std::string_view type = content_type_of(relative);
  if (!plain_relative_path(relative) || type.empty()) return plain(404, "Not Found");
  fs::path path = ui_dir_ / fs::path(std::string(relative));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return plain(404, "Not Found");
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > MAX_FILE_BYTES) return plain(404, "Not Found");
  std::optional<std::string> body = read_whole_file(path);
  if (!body) return plain(500, "The file cannot be read.");
  if (relative == kPageFile) {
    if (auto at = body->find(kNoConnections); at != std::string::npos) {
      body->replace(at, kNoConnections.size(), kOwnConnections);
    }
  }
  return Response{200, std::string(type), std::move(*body)};
}

std::string new_secret() {
  std::array<unsigned char, 32> bytes{};
  os::random_bytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

bool same_secret(std::string_view given, std::string_view secret) {
  // Every byte of the secret is looked at whatever `given` holds; only the
  // lengths, which are public, shape the time taken.
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return difference == 0 && !secret.empty();
}

// ------------------------------------------------------------ the server

namespace {

// The page served in this process, if any.
struct OpenPage {
  std::mutex mutex;
  std::string address;
  std::function<void(const std::string&)> open;
  std::atomic<bool> stop{false};
  bool serving = false;
};
OpenPage open_page;

class OpenPageLease {
 public:
  OpenPageLease(std::string address, std::function<void(const std::string&)> open) {
    std::lock_guard lock(open_page.mutex);
    open_page.address = std::move(address);
    open_page.open = std::move(open);
    open_page.stop = false;
    open_page.serving = true;
  }
  ~OpenPageLease() {
    std::lock_guard lock(open_page.mutex);
    open_page.serving = false;
    open_page.address.clear();
    open_page.open = nullptr;
  }
  OpenPageLease(const OpenPageLease&) = delete;
  OpenPageLease& operator=(const OpenPageLease&) = delete;
};

struct Waiting {
  std::unique_ptr<os::LoopbackConnection> connection;
  RequestReader reader;
  std::chrono::steady_clock::time_point since;
};

void send(os::LoopbackConnection& connection, const Response& response) {
  // A page gone meanwhile loses its answer, nothing else.
  (void)connection.write_all(response.text(), WRITE_TIMEOUT);
}

Response call_outcome(registration_window::RegistrationApi& api, const registration_window::BridgeCall& call) {
  try {
    Json answer = Json::object();
    answer["result"] = registration_window::_run_call(api, call);
    return json_answer(200, answer);
  } catch (...) {
    log().exception(std::current_exception(), "Bridge call %s failed", call.method.c_str());
    Json answer = Json::object();
    answer["error"] = registration_window::_failure_text(std::current_exception());
    return json_answer(200, answer);
  }
}

}  // namespace

Json serve_registration_page(const fs::path& ui_dir, const ServeOptions& options) {
  os::LoopbackListener listener;
  PageSite site(ui_dir, listener.port(), new_secret());
  auto api = std::make_shared<registration_window::RegistrationApi>();
  auto calls_running = std::make_shared<std::atomic<int>>(0);

  OpenPageLease lease(site.address(), options.open);
  options.open(site.address());
  log().info("Registration page served on 127.0.0.1:%d and opened in the default browser", listener.port());

  std::vector<Waiting> waiting;
  auto last_request = std::chrono::steady_clock::now();
  int refusals_logged = 0;

  auto handle = [&](Waiting& w) {
    RequestReader::State state = w.reader.state();
    if (state == RequestReader::State::Invalid) return send(*w.connection, plain(400, "Bad Request"));
    if (state == RequestReader::State::TooLarge) return send(*w.connection, plain(413, "Content Too Large"));
    const Request& request = w.reader.request();
    Route route = site.route(request);
    if (route.kind == Route::Kind::Answer) {
      // The page's own files count as a sign of life; refusals do not.
      if (route.response.status < 400) last_request = std::chrono::steady_clock::now();
      if (route.response.status >= 400 && route.response.status != 404 && refusals_logged < 20) {
        ++refusals_logged;
        // Never the target: it may hold the secret.
        log().warning("Refused a %s request to the registration page: %d %s", request.method.c_str(),
                      route.response.status, std::string(reason_phrase(route.response.status)).c_str());
      }
      return send(*w.connection, route.response);
    }
    last_request = std::chrono::steady_clock::now();
    if (route.kind == Route::Kind::Alive) return send(*w.connection, Response{204, {}, {}});
    registration_window::BridgeCall call;
    try {
      call = registration_window::_parse_call(route.method.c_str(), route.args_json.c_str());
    } catch (const std::exception& e) {
      return send(*w.connection, json_answer(400, Json::object({{"error", e.what()}})));
    }
    if (route.kind == Route::Kind::Close) {
      site.close();
      api->close_window();
      return send(*w.connection, json_answer(200, Json::object({{"result", nullptr}})));
    }
    if (calls_running->load() >= MAX_CALLS_AT_ONCE) {
      return send(*w.connection, json_answer(503, Json::object({{"error", "Too many calls at once."}})));
    }
    // Taken here, before the thread exists, so that the process cannot
    // start ending between the page's close and the worker's start.
    auto working = std::make_unique<background_work::Token>();
    ++*calls_running;
    std::thread([api, calls_running, call = std::move(call), connection = std::move(w.connection),
                 working = std::move(working)] {
      send(*connection, call_outcome(*api, call));
      --*calls_running;
    }).detach();
  };

  for (;;) {
    if (site.closed()) break;
    if (interrupt_requested() || open_page.stop) {
      log().info("Registration page no longer served: the agent is stopping");
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (calls_running->load() == 0 && now - last_request >= options.idle_timeout) {
      log().info("Registration page no longer served: no request from it for %lld s",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));
      break;
    }
    std::erase_if(waiting, [&](const Waiting& w) { return now - w.since >= REQUEST_TIMEOUT; });

    std::vector<std::intptr_t> handles{listener.handle()};
    for (const Waiting& w : waiting) handles.push_back(w.connection->handle());
    std::vector<std::size_t> ready = os::wait_readable(handles, std::chrono::milliseconds(200));

    std::vector<std::size_t> done;
    for (std::size_t index : ready) {
      if (index == 0) continue;
      Waiting& w = waiting[index - 1];
      std::optional<std::string> bytes;
      try {
        bytes = w.connection->read_available(16 * 1024);
      } catch (const os::SocketError&) {
        done.push_back(index - 1);
        continue;
      }
      if (!bytes) continue;
      if (bytes->empty()) {
        done.push_back(index - 1);
        continue;
      }
      if (w.reader.feed(*bytes) != RequestReader::State::Incomplete) {
        handle(w);
        done.push_back(index - 1);
      }
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));

    if (!ready.empty() && ready.front() == 0) {
      while (auto connection = listener.accept_waiting()) {
        if (waiting.size() >= MAX_WAITING_CONNECTIONS) waiting.erase(waiting.begin());
        waiting.push_back(Waiting{std::move(connection), {}, std::chrono::steady_clock::now()});
      }
    }
  }
  site.close();
  api->_mark_closed();
  return api->wait();
}

bool present_open_page() {
  std::string address;
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(open_page.mutex);
    if (!open_page.serving) return false;
    address = open_page.address;
    open = open_page.open;
  }
  open(address);
  return true;
}

void stop_open_page() { open_page.stop = true; }

}  // namespace zolvane::browser_page
