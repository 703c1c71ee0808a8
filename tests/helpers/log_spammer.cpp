// Usage: log_spammer LOG_FILE COUNT MAX_BYTES TAG [START_FILE]
// Sets up logging on LOG_FILE with a MAX_BYTES rotation limit and 3 backups,
// creates START_FILE.TAG.ready and waits until START_FILE exists (so that
// several spammers, all seen ready, start together), then logs COUNT records from two threads. Record i of thread t carries
// "TAG t i LEN " and LEN copies of TAG's first character (LEN varies with i),
// so a reader can tell whether any record was cut or mixed with another.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/logging.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: log_spammer LOG_FILE COUNT MAX_BYTES TAG [START_FILE]\n";
    return 2;
  }
  const std::string path = argv[1];
  const long count = std::atol(argv[2]);
  const auto max_bytes = static_cast<std::uintmax_t>(std::atoll(argv[3]));
  const std::string tag = argv[4];

  zolvane::logging::setup(path, "\n", false, max_bytes, 3);
  auto& log = zolvane::logging::get_logger("spammer");
  if (argc == 6) {
    std::ofstream(std::string(argv[5]) + "." + tag + ".ready").close();
    while (!std::filesystem::exists(argv[5])) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto spam = [&](int thread, long first, long step) {
    for (long i = first; i < count; i += step) {
      int len = static_cast<int>((i * 37 + tag[0] * 11) % 300);
      std::string payload(static_cast<size_t>(len), tag[0]);
      log.info("%s %d %ld %d %s", tag.c_str(), thread, i, len, payload.c_str());
    }
  };
  std::thread other(spam, 1, 1, 2);
  spam(0, 0, 2);
  other.join();
  zolvane::logging::shutdown();
  return 0;
}
