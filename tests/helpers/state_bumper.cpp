// Adds 1 to the upload counter of the state store COUNT times, one bump_stats
// per step, with the configuration of its own environment (HOME).
// Usage: state_bumper COUNT
#include <cstdio>
#include <exception>

#include "base/config.h"
#include "state/storage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: state_bumper COUNT\n");
    return 2;
  }
  auto count = zolvane::parse_whole_number(argv[1]);
  if (!count || *count < 0) {
    std::fprintf(stderr, "state_bumper: bad count '%s'\n", argv[1]);
    return 2;
  }
  try {
    for (std::int64_t i = 0; i < *count; ++i) zolvane::storage::bump_stats(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "state_bumper: %s\n", e.what());
    return 1;
  }
  return 0;
}
