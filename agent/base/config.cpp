/*
 * Works out the agent's settings from the platform, the environment and the home directory, and
 * locates the directories it uses. load_config builds a Config without touching shared state,
 * while config() keeps one instance for the process, which set_config can replace. ensure_dirs
 * acts on that shared instance. The resource lookup starts from the executable's location and does
 * not consult it.
 */
#include "base/config.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/build_settings.h"
#include "os/os.h"

namespace zolvane {

namespace fs = std::filesystem;

std::string default_lambda_url() { return std::string("https://") + ZOLVANE_ENDPOINT_HOST + "/prod/tracker"; }

std::string about_url() { return std::string("https://") + ZOLVANE_ABOUT_HOST + "/panel"; }

// Only computes paths and creates nothing. The two file paths are derived after the switch, so
// each case has to set both directories.
Paths paths_for(Platform platform, const fs::path& home, const Env& env) {
  Paths p;
  switch (platform) {
    case Platform::MacOS:
      p.USER_DATA_DIR = home / "Library" / "Application Support" / std::string(APP_NAME);
      p.LOG_DIR = home / "Library" / "Logs" / std::string(APP_NAME);
      break;
    // The braces give the local variables their own scope; without them the jump to the next label
    // would cross their initialisation and not compile.
    case Platform::Windows: {
      auto local = env.get("LOCALAPPDATA");
      fs::path base = (local && !local->empty()) ? path_from_text(*local) : home / "AppData" / "Local";
      p.USER_DATA_DIR = base / std::string(APP_SHORT_NAME);
      p.LOG_DIR = p.USER_DATA_DIR / "logs";
      break;
    }
    case Platform::Other:
      p.USER_DATA_DIR = home / ".local" / "share" / std::string(APP_SHORT_NAME);
      p.LOG_DIR = p.USER_DATA_DIR / "logs";
      break;
  }
  p.STATE_FILE = p.USER_DATA_DIR / "state.json";
  p.LOG_FILE = p.LOG_DIR / "agent.log";
  return p;
}

// Reads the digits as an unsigned magnitude and applies the sign afterwards, so the lowest 64-bit
// value can be read too. " +7 " gives 7; "+-7" and "- 7" give nullopt.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars would accept a second sign after the first one we removed.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > max_positive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so it is
    // mapped to INT64_MIN directly.
    return magnitude == max_positive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max_positive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// Only an unset variable yields the fallback; one that is set but empty fails to parse and throws.
std::int64_t whole_number_setting(const Env& env, const std::string& name, std::int64_t fallback) {
  auto value = env.get(name);
  if (!value) return fallback;
  auto number = parse_whole_number(*value);
  if (!number) {
    throw ConfigError(name + " must be a whole number, got '" + *value + "'");
  }
  return *number;
}

std::optional<Config>& process_config() {
  static std::optional<Config> cfg;
  return cfg;
}

}  // namespace

Config load_config(Platform platform, const Env& env) {
  Config cfg;
  cfg.platform = platform;
  auto url = env.get("ZOLVANE_LAMBDA_URL");
  // An empty variable counts as set here, unlike LOCALAPPDATA in paths_for.
  cfg.LAMBDA_URL = url ? *url : default_lambda_url();
  cfg.POLL_INTERVAL_SECONDS = whole_number_setting(env, "ZOLVANE_POLL_INTERVAL", 180);
  cfg.UPLOAD_BATCH_SIZE = whole_number_setting(env, "ZOLVANE_BATCH_SIZE", 500);
  Paths paths = paths_for(platform, home_directory(platform, env), env);
  cfg.USER_DATA_DIR = std::move(paths.USER_DATA_DIR);
  cfg.LOG_DIR = std::move(paths.LOG_DIR);
  cfg.STATE_FILE = std::move(paths.STATE_FILE);
  cfg.LOG_FILE = std::move(paths.LOG_FILE);
  return cfg;
}

// If loading throws, the optional stays empty and the next call tries again. The check takes no
// lock, so the first call belongs before other threads start, as in main.
const Config& config() {
  auto& cfg = process_config();
  if (!cfg) cfg = load_config(running_platform(), Env::process());
  return *cfg;
}

// Once a configuration exists, this assigns into the same object, so references obtained earlier
// from config() see the new values.
void set_config(Config cfg) { process_config() = std::move(cfg); }

fs::path executable_dir() {
  try {
    return os::current_executable().parent_path();
  } catch (const std::exception&) {
    std::error_code ec;
    // With an error code this does not throw; on failure the result is an empty path.
    return fs::current_path(ec);
  }
}

namespace {

// The bundle's Contents directory when `exe_dir` is Contents/MacOS of a
// macOS application bundle.
std::optional<fs::path> bundle_contents(const fs::path& exe_dir) {
  // A path with a trailing separator has an empty last component; dropping it makes
  // "Contents/MacOS/" compare like "Contents/MacOS".
  fs::path dir = exe_dir.has_filename() ? exe_dir : exe_dir.parent_path();
  if (dir.filename() != "MacOS" || dir.parent_path().filename() != "Contents") return std::nullopt;
  return dir.parent_path();
}

}  // namespace

std::optional<fs::path> app_bundle_resource_dir(const fs::path& exe_dir) {
  auto contents = bundle_contents(exe_dir);
  if (!contents) return std::nullopt;
  return *contents / "Resources" / "ui";
}

std::vector<fs::path> app_bundle_module_dirs(const fs::path& exe_dir) {
  auto contents = bundle_contents(exe_dir);
  if (!contents) return {};
  return {*contents / "Frameworks", *contents / "PlugIns"};
}

fs::path resource_dir() {
  std::error_code ec;
  fs::path exe_dir = executable_dir();
  // The error-code form of is_directory returns false on failure, so a candidate that cannot be
  // examined leads on to the next one.
  if (auto bundled = app_bundle_resource_dir(exe_dir); bundled && fs::is_directory(*bundled, ec)) return *bundled;
  // Normalising is purely textual: "bin/../share" becomes "share" without following links.
  fs::path installed = (exe_dir / ZOLVANE_INSTALLED_UI_DIR_FROM_BIN).lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  return exe_dir / "ui";
}

void ensure_dirs() {
  const Config& cfg = config();
  os::create_private_directories(cfg.USER_DATA_DIR);
  os::create_private_directories(cfg.LOG_DIR);
  // Made earlier, by an older version or by hand, they may let others in.
  os::restrict_own_directory(cfg.USER_DATA_DIR);
  os::restrict_own_directory(cfg.LOG_DIR);
}

}  // namespace zolvane
