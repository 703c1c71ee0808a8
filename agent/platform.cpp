#include "platform.h"

#include <cstdlib>

#include "os.h"

namespace zolvane {

// running_platform() is defined by the OS layer's platform file.

Env Env::process() {
  return Env([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Env Env::from_map(std::map<std::string, std::string> vars) {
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
    if (auto profile = env.get("USERPROFILE"); profile && !profile->empty()) return *profile;
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    if (path && !path->empty()) return drive.value_or("") + *path;
    return account_home();
  }
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  return account_home();
}

std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string_view line_end(Platform platform) {
  return platform == Platform::Windows ? "\r\n" : "\n";
}

}  // namespace zolvane
