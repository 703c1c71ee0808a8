// zolvane_local_endpoint: a collection endpoint on a loopback address, for
// tests, benchmarks and running the agent on one machine.
//
//   zolvane_local_endpoint [--port N] [--db FILE] [--cert FILE --key FILE] [--max-body BYTES]
//
// Prints "listening on URL" once the socket is bound and, on the next line,
// "control token: TOKEN", the text the control routes require; then serves
// until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "server.h"

namespace {

int usage(const char* message) {
  std::cerr << "zolvane_local_endpoint: " << message << "\n"
            << "usage: zolvane_local_endpoint [--port N] [--db FILE] [--cert FILE --key FILE] [--max-body BYTES]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zolvane::endpoint::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << "usage: zolvane_local_endpoint [--port N] [--db FILE] [--cert FILE --key FILE] [--max-body BYTES]\n";
      return 0;
    }
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (const std::exception&) {
        return usage("--port needs a number");
      }
      if (options.port < 0 || options.port > 65535) return usage("--port out of range");
    } else if (arg == "--db") {
      options.db_path = value;
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else if (arg == "--max-body") {
      try {
        std::size_t used = 0;
        options.max_body = std::stoull(value, &used);
        if (used != value.size() || value.front() == '-') throw std::invalid_argument(value);
      } catch (const std::exception&) {
        return usage("--max-body needs a number of bytes");
      }
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (options.cert_file.has_value() != options.key_file.has_value()) return usage("--cert and --key go together");

  // Blocked before any thread starts, so only the waiting thread below
  // receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    zolvane::endpoint::Server server(options);
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      // A signal can arrive before run() has started serving; stopping then
      // would be forgotten.
      while (!finished && !server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!finished) server.stop();
    });
    // Both lines in one write; readers of the first one alone still work.
    std::cout << "listening on " << server.url() << "\n"
              << "control token: " << server.control_token() << std::endl;
    server.run();
    finished = true;
    // run() also returns when serving fails; wake the waiter either way.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  } catch (const std::exception& e) {
    std::cerr << "zolvane_local_endpoint: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
