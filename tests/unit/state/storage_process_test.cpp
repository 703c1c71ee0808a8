// The state store shared by several processes: writers that run at once, and
// writers killed in the middle of their work.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/storage.h"
#include "support/test_support.h"

// The C library defines this variable, but POSIX leaves its declaration to the program.
extern char** environ;

namespace zolvane::storage {
namespace {

namespace fs = std::filesystem;
using zolvane::testing::helper_binary;
using zolvane::testing::read_file;
using zolvane::testing::ScopedConfig;

// A helper program started without waiting for it, in an environment whose
// HOME is `home` and that holds none of the agent's settings.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("ZOLVANE_", 0) == 0) continue;
      env.push_back(std::move(entry));
    }
    env.push_back("HOME=" + home.string());
    // Pointers are taken only once `env` is complete: a later push_back could move the strings and
    // leave these pointing at freed memory. The null entry ends the list for posix_spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno. Throwing here also means the
    // destructor never runs for a child that was not started.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }

  // A child is signalled only while its status is uncollected; once reaped, its pid may belong to
  // another process.
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // A poll that finds the child ended also reaps it, so the status is stored for wait(), which
  // could not collect it a second time.
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  void kill_now() { ::kill(pid_, SIGKILL); }

  // Gives the raw wait status, to be read with WIFEXITED and its kin. An interrupted waitpid is
  // retried, and a status already collected by running() is returned at once.
  int wait() {
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) {
        status_ = status;
      } else if (r < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
      }
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  // Empty until the child has been reaped.
  std::optional<int> status_;
};

std::int64_t count_in(const Json& doc) { return doc.at("stats").at("urls_uploaded").get<std::int64_t>(); }

TEST(StateStoreAcrossProcesses, ConcurrentWritersLoseNoChangeAndReadersAlwaysSeeAWholeFile) {
  ScopedConfig scoped;
  const fs::path state = scoped.config().STATE_FILE;
  constexpr int kProcesses = 4;
  constexpr int kBumps = 25;

  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(
        std::make_unique<Child>(std::vector<std::string>{helper_binary("state_bumper"), std::to_string(kBumps)},
                                scoped.home()));
  }
  std::int64_t last = 0;
  int reads = 0;
  auto any_running = [&] {
    bool running = false;
    // running() comes first in the expression so that each child is polled; the other way round,
    // the first live child would short-circuit the rest.
    for (auto& child : children) running = child->running() || running;
    return running;
  };
  while (any_running()) {
    // The writers start without a file, so it may not exist yet.
    if (!fs::exists(state)) continue;
    std::string text = read_file(state);
    auto doc = parse_json(text);
    ASSERT_TRUE(doc) << "unparseable state file: '" << text << "'";
    std::int64_t count = count_in(*doc);
    // A drop would mean that a writer had put back a count older than one already seen.
    EXPECT_GE(count, last);
    last = count;
    ++reads;
  }
  for (auto& child : children) {
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_GT(reads, 0);
  // 4 processes with 25 bumps each must give 100; one lost update would make it less.
  EXPECT_EQ(count_in(load()), kProcesses * kBumps);
}

TEST(StateStoreAcrossProcesses, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  ScopedConfig scoped;
  const fs::path state = scoped.config().STATE_FILE;
  initialize_if_needed();

  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 40'000);

  auto count_on_disk = [&] { return count_in(parse_json(read_file(state)).value()); };

  constexpr int kRounds = 40;
  std::int64_t last = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A million bumps keep the writer busy far beyond the delay, so it ends by the signal and not
    // by itself, as the WIFSIGNALED check confirms.
    Child child({helper_binary("state_bumper"), "1000000"}, scoped.home());
    // Every other round the clock starts only once the writer is under way,
    // so that kills land between writes as well as during start-up.
    if (round % 2 == 1) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // A count that differs from the last round's proves this writer has completed at least one
      // write.
      while (count_on_disk() == last) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "round " << round << ": the writer made no progress";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child.kill_now();
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

    std::string text = read_file(state);
    auto doc = parse_json(text);
    ASSERT_TRUE(doc && doc->is_object()) << "round " << round << ": '" << text << "'";
    std::int64_t count = count_in(*doc);
    EXPECT_GE(count, last) << "round " << round;
    last = count;
  }
  // Each of the 20 odd rounds waited for at least one new bump, hence the lower bound of 20.
  EXPECT_GE(last, kRounds / 2);
  // No dead writer left the lock held.
  bump_stats(1);
  EXPECT_EQ(count_in(load()), last + 1);
}

}  // namespace
}  // namespace zolvane::storage
