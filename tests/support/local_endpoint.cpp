/*
 * Starts the endpoint program as a child process, reads its address and control token from the
 * child's standard output, and then talks to it over HTTP. The constructor has to get both lines
 * first, because control() builds its requests from the base_, token_ and ca_file_ set there. The
 * public control calls go through control(), which turns a status other than 200 into an
 * exception. stop() ends and reaps the child, and pid_ tells it whether there is still one to end.
 */
#include "support/local_endpoint.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zolvane::testing {

namespace fs = std::filesystem;

namespace {

// libcurl may call this several times for one answer, so each piece is appended. A return value
// other than the size offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string endpoint_binary() {
#ifdef ZOLVANE_LOCAL_ENDPOINT
  return ZOLVANE_LOCAL_ENDPOINT;
#else
  throw std::runtime_error("this test program was built without the local endpoint");
#endif
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& ca_file, const std::vector<std::string>& extra_headers,
                       const std::string& content_type) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  HttpReply reply;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // This replaces only the method word. A body is attached for POST alone, so one passed with
  // another method is not sent.
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    // curl_slist_append returns the head of the list, the same pointer again once the list is not
    // empty. The old pointer is therefore released before reset, which would otherwise free the
    // list just extended. On failure the old list is untouched and still owned.
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) throw std::runtime_error("out of memory");
    (void)headers.release();
    headers.reset(longer);
  };
  for (const std::string& line : extra_headers) add_header(line);
  if (method == "POST") {
    add_header("Content-Type: " + content_type);
    // libcurl keeps this pointer without copying the data, so body has to outlive the transfer.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!ca_file.empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(h.get());
  // Only a failed transfer throws. An answer such as 404 is returned with its status for the
  // caller to judge.
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

SelfSignedCertificate make_self_signed_certificate(const fs::path& dir) {
  SelfSignedCertificate c{dir / "cert.pem", dir / "key.pem"};
  // -nodes leaves the key without a passphrase, so nothing prompts for one. The address is also
  // given as a subjectAltName because clients match an IP address against that entry. Being
  // self-signed, the certificate can itself serve as the CA file.
  std::vector<std::string> args = {"openssl", "req",  "-x509",  "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                   "-subj",    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                   "-keyout",  c.key.string(),  "-out",   c.cert.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run openssl");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

LocalEndpoint::LocalEndpoint() : LocalEndpoint(Options{}) {}

LocalEndpoint::LocalEndpoint(const Options& options) {
  std::vector<std::string> args = {endpoint_binary(), "--port", "0"};
  if (options.db) args.insert(args.end(), {"--db", options.db->string()});
  if (options.tls) {
    args.insert(args.end(), {"--cert", options.tls->cert.string(), "--key", options.tls->key.string()});
    ca_file_ = options.tls->cert.string();
  }
  if (options.max_body) args.insert(args.end(), {"--max-body", std::to_string(*options.max_body)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns 0 once the child exits, so the loop need not
  // wait out the 30 seconds.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }

  // The address's line, then the control token's.
  std::string line;
  auto lines_read = [&line] {
    auto first = line.find('\n');
    return first != std::string::npos && line.find('\n', first + 1) != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lines_read()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  const std::string token_prefix = "control token: ";
  std::size_t first_end = line.find('\n');
  if (line.rfind(prefix, 0) != 0 || !lines_read() || line.compare(first_end + 1, token_prefix.size(), token_prefix) != 0) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    stop();
    throw std::runtime_error("the local endpoint did not start: '" + line + "'");
  }
  // The prefix has 13 characters, so with first_end at 50 the address is the 37 characters from
  // position 13, and the token starts at 50 + 1 + 15 = 66.
  url_ = line.substr(prefix.size(), first_end - prefix.size());
  base_ = url_.substr(0, url_.rfind("/prod/tracker"));
  std::size_t token_start = first_end + 1 + token_prefix.size();
  token_ = line.substr(token_start, line.find('\n', token_start) - token_start);
}

std::string LocalEndpoint::control_header() const { return "X-Control-Token: " + token_; }

LocalEndpoint::~LocalEndpoint() { stop(); }

int LocalEndpoint::stop() {
  // Process id -1 would make kill signal every process it may reach, so this guard must come
  // first. It also makes a second stop, such as the destructor's after an explicit one, return -1
  // and do nothing.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpReply LocalEndpoint::control(const std::string& method, const std::string& route, const std::string& body) {
  HttpReply reply = http_request(method, base_ + route, body, ca_file_, {control_header()});
  if (reply.status != 200) throw std::runtime_error(route + " answered " + std::to_string(reply.status) + ": " + reply.body);
  return reply;
}

void LocalEndpoint::add_faults(const Json& faults) { control("POST", "/_control/faults", faults.dump()); }

Json LocalEndpoint::requests() { return Json::parse(control("GET", "/_control/requests").body); }

Json LocalEndpoint::stored() { return Json::parse(control("GET", "/_control/stored").body); }

void LocalEndpoint::reset() { control("POST", "/_control/reset"); }

void LocalEndpoint::release() { control("POST", "/_control/release"); }

bool LocalEndpoint::idle() {
  const Json counts = Json::parse(control("GET", "/_control/counts").body);
  // Both counts come from one answer. With 3 arrived and 2 finished, one request is still being
  // handled.
  return counts["arrived"] == counts["finished"];
}

}  // namespace zolvane::testing
