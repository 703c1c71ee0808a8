// The local collection endpoint (endpoint/) run as a child process on a free
// loopback port, with access to its control routes (endpoint/README.md).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/json_text.h"

namespace zolvane::testing {

struct HttpReply {
  long status = 0;
  std::string body;
};

// A plain request with libcurl, for talking to test servers; `ca_file`
// trusts that certificate for HTTPS. A POST is sent with `content_type`.
// `headers` are further "Name: value" lines. Throws std::runtime_error when
// no answer arrives.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = "",
                       const std::string& ca_file = "", const std::vector<std::string>& headers = {},
                       const std::string& content_type = "application/json");

// A self-signed certificate for 127.0.0.1 made with the openssl command.
struct SelfSignedCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
SelfSignedCertificate make_self_signed_certificate(const std::filesystem::path& dir);

class LocalEndpoint {
 public:
  struct Options {
    std::optional<std::filesystem::path> db;
    std::optional<SelfSignedCertificate> tls;
    std::optional<std::size_t> max_body = std::nullopt;  // --max-body
  };

  // Starts the endpoint and waits for its "listening on" line and the
  // control token's line after it.
  LocalEndpoint();
  explicit LocalEndpoint(const Options& options);
  // Stops it (SIGTERM) if still running.
  ~LocalEndpoint();
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  // The tracker address, http(s)://127.0.0.1:PORT/prod/tracker.
  const std::string& url() const { return url_; }
  // http(s)://127.0.0.1:PORT, where the control routes are.
  const std::string& base() const { return base_; }
  pid_t pid() const { return pid_; }
  // The token the control routes require, as the endpoint printed it, and
  // the header line that carries it.
  const std::string& control_token() const { return token_; }
  std::string control_header() const;

  // Queues faults: one fault object, an array, or {"faults": [...]}.
  void add_faults(const Json& faults);
  // [{"method", "path", "content_type", "body"}, ...]
  Json requests();
  // {"users": [...], "batches": [...]}
  Json stored();
  void reset();
  // Lets the requests held by a "hold" fault go on.
  void release();
  // Whether no request to the tracker path is being handled.
  bool idle();

  // Sends SIGTERM and waits; returns the exit status (-1 if killed).
  int stop();

 private:
  HttpReply control(const std::string& method, const std::string& route, const std::string& body = "");

  std::string url_;
  std::string base_;
  std::string token_;
  std::string ca_file_;
  pid_t pid_ = -1;
};

}  // namespace zolvane::testing
