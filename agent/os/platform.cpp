/*
 * Home lookup reads variables through whichever function the Env holds, the live environment or a
 * fixed map, converts the value from UTF-8 to a path, and asks the OS layer for the account's home
 * when no variable gives one.
 */
#include "os/platform.h"

#include "os/os.h"

namespace zolvane {

// running_platform() is defined by the OS layer's platform file.

Env Env::process() {
  return Env([](const std::string& name) -> std::optional<std::string> {
    return os::environment_variable(name);
  });
}

Env Env::from_map(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the Env outlives the caller's variables; copying the Env copies
  // the map too.
  return Env([vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

namespace {

std::filesystem::path account_home() { return os::account_home_directory(); }

}  // namespace

std::filesystem::path home_directory(Platform platform, const Env& env) {
  if (platform == Platform::Windows) {
    if (auto profile = env.get("USERPROFILE"); profile && !profile->empty()) return path_from_text(*profile);
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    // Joined as text before conversion: "C:" and "\Users\ann" give "C:\Users\ann". An unset drive
    // adds nothing, leaving "\Users\ann".
    if (path && !path->empty()) return path_from_text(drive.value_or("") + *path);
    return account_home();
  }
  if (auto home = env.get("HOME"); home && !home->empty()) return path_from_text(*home);
  return account_home();
}

std::string path_text(const std::filesystem::path& path) {
  // u8string() yields char8_t units, so the next line copies them one by one into char without
  // re-encoding.
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string_view line_end(Platform platform) {
  return platform == Platform::Windows ? "\r\n" : "\n";
}

}  // namespace zolvane
