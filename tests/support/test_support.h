// Shared fixtures: private temporary directories, a process configuration
// rooted in one, and running programs as child processes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"

namespace zolvane::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs, for its lifetime, a process configuration of `platform` whose
// home is a fresh temporary directory; restores the previous one after.
class ScopedConfig {
 public:
  explicit ScopedConfig(Platform platform = Platform::Other, std::map<std::string, std::string> env = {});
  ~ScopedConfig();
  const Config& config() const { return cfg_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  Config cfg_;
  std::optional<Config> previous_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;     // the status passed to exit, or -1 when killed
  int signal = 0;         // the signal that ended it, or 0
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Replaces the whole environment when set; else the test's own, with
  // `env_overrides` applied (an empty optional value unsets the variable).
  std::map<std::string, std::optional<std::string>> env_overrides;
  bool clear_environment = false;
  std::optional<std::string> stdin_text;  // else /dev/null
};

// Runs `argv` to completion, capturing standard output and error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program started without waiting for it, with standard input and output
// on /dev/null; killed (SIGKILL) and reaped if still running when the object
// goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  void send_signal(int signal_number);
  // Whether it has not ended yet; reaps it when it has.
  bool running();
  // Waits for its end: the exit status or the signal (out and err empty).
  ProcessResult wait();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<ProcessResult> ended_;
};

// Where the built programs are.
std::filesystem::path agent_binary();                         // zolvane_panel
std::filesystem::path helper_binary(const std::string& name);  // tests/helpers/<name>.cpp

}  // namespace zolvane::testing
