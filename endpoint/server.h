// The local collection endpoint's HTTP side: POST /prod/tracker served by a
// Collector, plus the /_control routes with which tests inject faults and
// read back what was received (see endpoint/README.md).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "collector.h"

namespace zolvane::endpoint {

inline constexpr const char* kControlTokenHeader = "X-Control-Token";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string db_path = ":memory:";
  std::optional<std::string> cert_file;  // both set: HTTPS
  std::optional<std::string> key_file;
  // Set: a tracker POST whose body is larger is answered 413, unhandled.
  std::optional<std::size_t> max_body;
};

class Server {
 public:
  // Binds the listening socket; throws std::runtime_error when it cannot.
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // http://127.0.0.1:PORT/prod/tracker (or https).
  std::string url() const;
  // The random text, new at every start, that requests to the control
  // routes must carry in the kControlTokenHeader header.
  const std::string& control_token() const;
  // Serves until stop() is called (from any thread).
  void run();
  bool running() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolvane::endpoint
