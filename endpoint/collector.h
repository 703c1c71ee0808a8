// The collection endpoint's application logic: the four actions and their
// SQLite store, independent of HTTP. One Collector serves many threads; its
// operations are serialised on one connection.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace zolvane::endpoint {

using Json = nlohmann::ordered_json;

struct Answer {
  int status = 200;
  Json body;
};

class Collector {
 public:
  // Opens (creating if needed) the database at `db_path`; ":memory:" keeps
  // everything in memory. Throws std::runtime_error when it cannot.
  explicit Collector(const std::string& db_path);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Handles one request body. Bad JSON, a body that is not an object, an
  // unknown action or malformed members give 400 with "success" false and an
  // "error" text; the raw body of an accepted "trackUrls" request is stored
  // byte for byte beside its entries.
  Answer handle(std::string_view body);

  // What is stored, for inspection: {"users": [...], "batches": [...]}.
  // Users are listed with their profile and whether they have a password;
  // neither the password nor its hash ever leaves the store.
  Json stored();

 private:
  Answer register_user(const Json& request);
  Answer update_user(const Json& request);
  Answer login(const Json& request);
  Answer track_urls(const Json& request, std::string_view raw_body);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace zolvane::endpoint
