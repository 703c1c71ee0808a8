// The facts about the machine that the rest of the agent derives its paths
// and rules from: which platform's rules apply, the environment, the home
// directory. Every platform's rules can be exercised on any machine by
// passing a Platform and an Env in; only running_platform() and
// Env::process() look at the real machine.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolvane {

enum class Platform { MacOS, Windows, Other };

// The platform this binary was built for (defined by the OS layer's file of
// that platform).
Platform running_platform();

// A read-only view of environment variables. A variable that is set to the
// empty string is present (get returns "").
class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;

  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The real process environment, read at each get().
  static Env process();
  // A fixed set of variables; anything else is unset.
  static Env from_map(std::map<std::string, std::string> vars);

  std::optional<std::string> get(const std::string& name) const { return lookup_(name); }

 private:
  Lookup lookup_;
};

// The user's home directory by the platform's usual lookup: HOME when it is
// set and not empty on macOS and other systems, else the account database;
// USERPROFILE, else HOMEDRIVE + HOMEPATH on Windows.
std::filesystem::path home_directory(Platform platform, const Env& env);

// The path as UTF-8 text, for what takes text rather than a path (a
// module's interface, an address, a log record): the path's bytes as they
// are on POSIX, its UTF-16 converted on Windows (never through the ANSI
// code page).
std::string path_text(const std::filesystem::path& path);

// The text line end of the platform: CR LF on Windows, LF elsewhere.
std::string_view line_end(Platform platform);

// The path named by UTF-8 text (an environment variable's value, say): the
// inverse of path_text, so that on Windows it never goes through the ANSI
// code page.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace zolvane
