// Placeholder until the POSIX OS layer lands.
#include "os.h"

#include <system_error>

namespace zolvane::os {

void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

}  // namespace zolvane::os
