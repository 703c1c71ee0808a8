// The shared fixtures (test_support.h) that are the same on every platform;
// temporary directories and processes are in the platform's own file.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace zolvane::testing {

namespace fs = std::filesystem;

ScopedConfig::ScopedConfig(Platform platform, std::map<std::string, std::string> env) {
  env["HOME"] = home_.path().string();
  if (platform == Platform::Windows && !env.count("USERPROFILE")) env["USERPROFILE"] = home_.path().string();
  cfg_ = load_config(platform, Env::from_map(env));
  try {
    previous_ = zolvane::config();
  } catch (const ConfigError&) {
  }
  set_config(cfg_);
}

ScopedConfig::~ScopedConfig() {
  if (previous_) set_config(*previous_);
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zolvane::testing
