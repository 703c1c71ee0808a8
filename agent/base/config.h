// The product's fixed names and settings, the three environment settings and
// the per-user paths of each platform. The process configuration is worked
// out once at start (main) and never changes afterwards; tests install their
// own with set_config().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/platform.h"

namespace zolvane {

inline constexpr std::string_view APP_NAME = "Zolvane Panel";
inline constexpr std::string_view APP_SHORT_NAME = "ZolvanePanel";
inline constexpr int HTTP_TIMEOUT_SECONDS = 30;

// The build's deployment settings.
std::string default_lambda_url();  // https://<endpoint host>/prod/tracker
std::string about_url();           // https://<about host>/panel

// An environment setting that cannot be used; main reports it and stops
// before anything else runs.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Paths {
  std::filesystem::path USER_DATA_DIR;
  std::filesystem::path LOG_DIR;
  std::filesystem::path STATE_FILE;
  std::filesystem::path LOG_FILE;
};

// The per-user paths of `platform` for a user whose home is `home`.
// On Windows `env` supplies LOCALAPPDATA (unset or empty: home\AppData\Local).
Paths paths_for(Platform platform, const std::filesystem::path& home, const Env& env);

struct Config {
  Platform platform = Platform::Other;
  std::string LAMBDA_URL;
  std::int64_t POLL_INTERVAL_SECONDS = 180;
  std::int64_t UPLOAD_BATCH_SIZE = 500;
  std::filesystem::path USER_DATA_DIR;
  std::filesystem::path LOG_DIR;
  std::filesystem::path STATE_FILE;
  std::filesystem::path LOG_FILE;
};

// A base-10 whole number with optional blanks around it and one leading sign;
// nullopt for anything else (empty, other characters, out of 64-bit range).
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// Builds the configuration of `platform` from `env`. Throws ConfigError for a
// numeric setting that is not a whole number (an empty value included).
Config load_config(Platform platform, const Env& env);

// The process configuration. The first call without an earlier set_config
// loads it from the running platform and the process environment (and may
// throw ConfigError); main does that before anything else.
const Config& config();
void set_config(Config cfg);

// Where the user-interface resources (registration page, icons) are: the
// bundle's Contents/Resources/ui when the program runs inside a macOS
// application bundle and that directory is there; else the installed
// directory relative to the executable (../share/zolvane-panel/ui) when it is
// there; else ui beside the executable. The build tree has the installed
// layout, its resource directory a link to the repository's ui/, so a
// program run from it finds them by the same rule. Nothing is checked to
// exist in the directory returned.
std::filesystem::path resource_dir();

// The directory of the running executable (the working directory where it
// cannot be found).
std::filesystem::path executable_dir();

// For an executable in `exe_dir` = <bundle>.app/Contents/MacOS, a macOS
// application bundle: the bundle's resources, Contents/Resources/ui, and
// where its modules may be, Contents/Frameworks and Contents/PlugIns.
// Nothing for an executable anywhere else.
std::optional<std::filesystem::path> app_bundle_resource_dir(const std::filesystem::path& exe_dir);
std::vector<std::filesystem::path> app_bundle_module_dirs(const std::filesystem::path& exe_dir);

// Creates USER_DATA_DIR and LOG_DIR with their missing parents. On POSIX the
// directories it creates are owner-only, since they hold the member's
// profile, and the two directories themselves, when they already exist and
// belong to the user (not through a symbolic link), are made owner-only too.
void ensure_dirs();

}  // namespace zolvane
