// Fixtures of the history tests: the databases (history_schemas.h) and a
// private directory for temporary files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/browser_history_internal.h"
#include "support/history_schemas.h"
#include "support/test_support.h"

namespace zolvane::testing {

// Points TMPDIR at a private directory for the life of the object, so that a
// test can see every snapshot directory a read leaves behind.
class PrivateTmpdir {
 public:
  explicit PrivateTmpdir(const std::string& name = "tmp") : path_(root_.path() / name) {
    std::filesystem::create_directory(path_);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::filesystem::path& path() const { return path_; }
  // The snapshot directories in it.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("zolvane-panel-")) names.push_back(name);
    }
    return names;
  }

 private:
  TempDir root_;
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

// The instant `unix_us` (microseconds since 1970, UTC) as family `s` stores it.
inline HistoryDb::Time stored_time(Schema s, std::int64_t unix_us) {
  using namespace zolvane::browser_history;
  Instant t = Instant::utc(unix_us);
  switch (s) {
    case Schema::Chromium:
      return _to_chromium_time(t);
    case Schema::Firefox:
      return _to_firefox_time(t);
    case Schema::Safari:
      break;
  }
  return _to_safari_time(t);
}

}  // namespace zolvane::testing
