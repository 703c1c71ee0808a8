#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zolvane::endpoint {

namespace {

constexpr const char* kTrackerPath = "/prod/tracker";
constexpr std::size_t kMaxRequestBytes = 64u << 20;
// The log of received requests keeps the most recent ones within both
// bounds, so that an endpoint left running does not grow without end.
constexpr std::size_t kMaxLoggedRequests = 10000;
constexpr std::size_t kMaxLoggedBodyBytes = 64u << 20;
constexpr std::size_t kControlTokenBytes = 32;

enum class Drop { None, BeforeStore, AfterStore };

// One injected answer to a request to the tracker path.
struct Fault {
  int delay_ms = 0;
  bool hold = false;  // until /_control/release or the server stops
  Drop drop = Drop::None;
  bool replaces_answer = false;  // status or body given: the action is not handled
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Received {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Whether `j` names a password anywhere with a value other than the one
// the log shows in its place.
bool shows_password(const Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "password" ? it.value() != "(hidden)" : shows_password(it.value())) return true;
    }
  } else if (j.is_array()) {
    for (const Json& item : j) {
      if (shows_password(item)) return true;
    }
  }
  return false;
}

// Hides every "password" member, however deep.
void hide_passwords(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "password") {
        it.value() = "(hidden)";
      } else {
        hide_passwords(it.value());
      }
    }
  } else if (j.is_array()) {
    for (Json& item : j) hide_passwords(item);
  }
}

// The end of the JSON string that starts at `at` (a quote): one past its
// closing quote, or npos.
std::size_t string_end(const std::string& text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// A body as the log of received requests keeps it: a member's password is
// never shown to whoever reads that log. The value of each "password"
// member is replaced in place, so that the rest stays byte for byte as sent;
// a body that still shows one (a key spelt with escapes, say) is kept
// re-written whole, and one that is not JSON not at all.
std::string logged_body(const std::string& body) {
  if (body.find("password") == std::string::npos) return body;
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return "(not JSON, and naming a password: not kept)";
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out.push_back(body[i++]);
      continue;
    }
    const std::size_t end = string_end(body, i);
    if (end == std::string::npos) break;
    out.append(body, i, end - i);
    const bool key = body.compare(i, end - i, "\"password\"") == 0;
    i = end;
    if (!key) continue;
    std::size_t colon = body.find_first_not_of(" \t\r\n", i);
    if (colon == std::string::npos || body[colon] != ':') continue;
    std::size_t value = body.find_first_not_of(" \t\r\n", colon + 1);
    if (value == std::string::npos || body[value] != '"') continue;
    const std::size_t value_end = string_end(body, value);
    if (value_end == std::string::npos) break;
    out.append(body, i, value - i);
    out += "\"(hidden)\"";
    i = value_end;
  }
  if (i >= body.size()) {
    Json kept = Json::parse(out, nullptr, false);
    if (!kept.is_discarded() && !shows_password(kept)) return out;
  }
  hide_passwords(parsed);
  return dump(parsed);
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("body_hex needs an even number of digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Fault parse_fault(const Json& request, int& count) {
  if (!request.is_object()) throw std::invalid_argument("a fault must be an object");
  Fault f;
  count = request.value("count", 1);
  f.delay_ms = request.value("delay_ms", 0);
  f.hold = request.value("hold", false);
  std::string drop = request.value("drop", "");
  if (drop == "before_store") {
    f.drop = Drop::BeforeStore;
  } else if (drop == "after_store") {
    f.drop = Drop::AfterStore;
  } else if (!drop.empty()) {
    throw std::invalid_argument("drop must be before_store or after_store");
  }
  if (request.contains("status")) {
    f.replaces_answer = true;
    f.status = request["status"].get<int>();
  }
  if (request.contains("body") || request.contains("body_hex")) {
    f.replaces_answer = true;
    std::string unit = request.contains("body_hex") ? from_hex(request["body_hex"].get<std::string>())
                                                 : request["body"].get<std::string>();
    std::size_t repeat = request.value("body_repeat", std::size_t{1});
    f.body.reserve(unit.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) f.body += unit;
  }
  if (request.contains("headers")) {
    for (const auto& [name, value] : request["headers"].items()) f.headers.emplace_back(name, value.get<std::string>());
  }
  return f;
}

std::string random_token() {
  unsigned char bytes[kControlTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the control token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

// Whether a Content-Type header names JSON, parameters (a charset) aside.
bool is_json_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  static constexpr std::string_view kJson = "application/json";
  if (type.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
  }
  return true;
}

bool same_port(const sockaddr_storage& addr, int port) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port) == port;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port) == port;
  return false;
}

// cpp-httplib does not hand its socket to handlers, so the connection of a
// plain-HTTP request is found by its two port numbers.
int socket_of(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  rlimit limit{};
  int max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
  for (int fd = 0; fd < max_fd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (same_port(local, req.local_port) && same_port(peer, req.remote_port)) return fd;
  }
  return -1;
}

// Closes the connection without an answer: the client sees the end of the
// stream where it awaits the status line. The server's later attempt to
// write its answer fails harmlessly.
void drop_connection(const httplib::Request& req) {
  int fd = socket_of(req);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct Server::Impl {
  explicit Impl(const ServerOptions& options) : collector(options.db_path) {
    if (options.cert_file && options.key_file) {
      http = std::make_unique<httplib::SSLServer>(options.cert_file->c_str(), options.key_file->c_str());
      scheme = "https";
    } else {
      http = std::make_unique<httplib::Server>();
      scheme = "http";
    }
    if (!http->is_valid()) throw std::runtime_error("cannot set up the server (certificate or key unusable?)");
    http->set_payload_max_length(kMaxRequestBytes);
    // cpp-httplib's default adds SO_REUSEPORT, which would let a second
    // endpoint share a port in use and take half of its requests.
    http->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    routes();
    if (options.port == 0) {
      port = http->bind_to_any_port(options.host);
    } else {
      port = http->bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (port <= 0) throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port));
    host = options.host;
    max_body = options.max_body;
  }

  // A control route's handler, run only for a request that carries the
  // control token and, when it is a POST, a JSON body: a web page the
  // machine's browser shows can neither know the token nor send that header
  // or content type without the server's leave.
  httplib::Server::Handler control(httplib::Server::Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      std::string given = req.get_header_value(kControlTokenHeader);
      if (given.size() != control_token.size() ||
          CRYPTO_memcmp(given.data(), control_token.data(), given.size()) != 0) {
        return reply(res, 403, {{"error", std::string("control routes need the ") + kControlTokenHeader +
                                              " header with the token the endpoint printed at start"}});
      }
      if (req.method == "POST" && !is_json_type(req.get_header_value("Content-Type"))) {
        return reply(res, 415, {{"error", "control requests need Content-Type: application/json"}});
      }
      handler(req, res);
    };
  }

  void routes() {
    auto tracker = [this](const httplib::Request& req, httplib::Response& res) { serve_tracker(req, res); };
    http->Post(kTrackerPath, tracker);
    http->Get(kTrackerPath, tracker);

    http->Post("/_control/faults", control([this](const httplib::Request& req, httplib::Response& res) {
      Json wanted = Json::parse(req.body, nullptr, false);
      if (wanted.is_object() && wanted.contains("faults")) wanted = wanted["faults"];
      if (wanted.is_object()) wanted = Json::array({wanted});
      if (!wanted.is_array()) return reply(res, 400, {{"error", "expected a fault, a list of faults or {\"faults\": [...]}"}});
      std::vector<Fault> added;
      try {
        for (const Json& one : wanted) {
          int count = 1;
          Fault f = parse_fault(one, count);
          for (int i = 0; i < count; ++i) added.push_back(f);
        }
      } catch (const std::exception& e) {
        return reply(res, 400, {{"error", e.what()}});
      }
      std::lock_guard lock(mutex);
      faults.insert(faults.end(), added.begin(), added.end());
      reply(res, 200, {{"queued", faults.size()}});
    }));
    http->Get("/_control/requests", control([this](const httplib::Request&, httplib::Response& res) {
      Json list = Json::array();
      std::lock_guard lock(mutex);
      for (const auto& r : received) {
        list.push_back({{"method", r.method}, {"path", r.path}, {"content_type", r.content_type}, {"body", r.body}});
      }
      reply(res, 200, list);
    }));
    http->Get("/_control/stored", control([this](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, collector.stored());
    }));
    http->Get("/_control/counts", control([this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      reply(res, 200, {{"arrived", arrived}, {"finished", finished}});
    }));
    http->Post("/_control/release", control([this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ++releases;
      }
      released.notify_all();
      reply(res, 200, {{"success", true}});
    }));
    http->Post("/_control/reset", control([this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      faults.clear();
      received.clear();
      received_bytes = 0;
      reply(res, 200, {{"success", true}});
    }));
  }

  // Notes a request in the log, dropping the oldest beyond its bounds. A
  // body larger than the whole allowance is kept cut to it. Under mutex.
  void note_received(Received r) {
    if (r.body.size() > kMaxLoggedBodyBytes) r.body.resize(kMaxLoggedBodyBytes);
    received_bytes += r.body.size();
    received.push_back(std::move(r));
    while (received.size() > kMaxLoggedRequests || received_bytes > kMaxLoggedBodyBytes) {
      received_bytes -= received.front().body.size();
      received.pop_front();
    }
  }

  static void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  }

  void serve_tracker(const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    std::uint64_t releases_before = 0;
    // Counted as finished however the handler leaves, a dropped connection
    // included.
    struct Finish {
      Impl& impl;
      ~Finish() {
        std::lock_guard lock(impl.mutex);
        ++impl.finished;
      }
    };
    {
      std::lock_guard lock(mutex);
      ++arrived;
      note_received({req.method, req.path, req.get_header_value("Content-Type"), logged_body(req.body)});
      if (!faults.empty()) {
        fault = std::move(faults.front());
        faults.pop_front();
      }
      releases_before = releases;
    }
    const Finish finish{*this};
    if (fault && (fault->delay_ms > 0 || fault->hold)) {
      // Both end early when the server stops, so that a request held longer
      // than a test runs does not keep the server from ending with it.
      std::unique_lock lock(mutex);
      if (fault->delay_ms > 0) {
        released.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [this] { return stopping; });
      }
      if (fault->hold) released.wait(lock, [&] { return stopping || releases != releases_before; });
    }
    if (fault && fault->drop == Drop::BeforeStore) return drop_connection(req);

    if (fault && fault->replaces_answer) {
      res.status = fault->status;
      for (const auto& [name, value] : fault->headers) res.set_header(name, value);
      if (!fault->body.empty()) res.set_content(fault->body, "application/json");
    } else if (req.method != "POST") {
      reply(res, 405, {{"success", false}, {"error", "Use POST"}});
    } else if (max_body && req.body.size() > *max_body) {
      reply(res, 413, {{"success", false}, {"error", "Request body too large"}});
    } else {
      Answer answer = collector.handle(req.body);
      reply(res, answer.status, answer.body);
    }
    if (fault && fault->drop == Drop::AfterStore) drop_connection(req);
  }

  Collector collector;
  std::unique_ptr<httplib::Server> http;
  std::string scheme;
  std::string host;
  int port = -1;
  std::optional<std::size_t> max_body;

  std::string control_token = random_token();

  std::mutex mutex;
  std::condition_variable released;  // on release and on stop
  std::uint64_t releases = 0;
  std::uint64_t arrived = 0, finished = 0;  // tracker requests, since the start
  bool stopping = false;
  std::deque<Fault> faults;
  std::deque<Received> received;
  std::size_t received_bytes = 0;  // of the bodies in received
};

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

std::string Server::url() const {
  return impl_->scheme + "://" + impl_->host + ":" + std::to_string(impl_->port) + kTrackerPath;
}

void Server::run() { impl_->http->listen_after_bind(); }

const std::string& Server::control_token() const { return impl_->control_token; }

bool Server::running() const { return impl_->http->is_running(); }

void Server::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->http->stop();
}

}  // namespace zolvane::endpoint
