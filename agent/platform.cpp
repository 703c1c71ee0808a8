#include "platform.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace zolvane {

Platform running_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Other;
#endif
}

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

std::filesystem::path account_home() {
#if defined(_WIN32)
  return {};
#else
  // getpwuid_r would be the thread-safe form; the home is looked up rarely
  // and never concurrently with another passwd lookup in this program.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
#endif
}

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

std::string_view line_end(Platform platform) {
  return platform == Platform::Windows ? "\r\n" : "\n";
}

}  // namespace zolvane
