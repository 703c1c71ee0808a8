/*
 * Makes temporary directories and runs programs as child processes on POSIX systems. Both ways of
 * running a program pass through spawn(), which builds the argument and environment arrays for
 * posix_spawn. run_process() connects pipes, feeds the input, collects both outputs until they end
 * and then reaps the child. BackgroundProcess returns at once and keeps the child's result in
 * ended_, which also marks that pid_ has been reaped and must not be signalled again.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zolvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "zolvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // The permissions are added before the iterator steps into the directory, so its contents
      // can be listed. Symbolic links are left out because the change would follow them, possibly
      // to a directory outside the tree.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_environment) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      // The split is at the first equals sign, so "A=b=c" becomes A with the value "b=c".
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env_overrides) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts argv[0] with argv, the environment `options` describe and the
// standard streams `actions` set up. Returns posix_spawn's result.
int spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
          const posix_spawn_file_actions_t& actions, pid_t& pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envp points into these strings, which therefore must stay unchanged until posix_spawn returns.
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  return posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
}

// macOS has no pipe2. The tests start their children from one thread, so
// no other spawn can inherit the ends between pipe and fcntl there.
bool cloexec_pipe(int ends[2]) {
#if defined(__APPLE__)
  if (pipe(ends) != 0) return false;
  return fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
#else
  return pipe2(ends, O_CLOEXEC) == 0;
#endif
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (!cloexec_pipe(out_pipe) || !cloexec_pipe(err_pipe) || !cloexec_pipe(in_pipe)) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The pipe ends are close-on-exec, so the child keeps only the copies made at descriptors 0, 1
  // and 2.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = 0;
  int rc = spawn(argv, options, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reading that pipe would never reach its end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv.at(0));
  }
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Closing the write end gives the child the end of its input.
  close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // Both outputs are watched together, since a child that fills one pipe while the parent waits
    // on the other would block for good.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips entries with a negative descriptor, which is how a finished stream is marked.
      // Any event leads to a read, including a hang-up, where read returns 0 once the data is used
      // up.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// Exit status 3 gives exit_code 3 and signal 0; death by SIGKILL gives exit_code -1 and signal 9.
ProcessResult result_of(int status) {
  ProcessResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = spawn(argv, options, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv.at(0));
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  // A reaped process id may be given to another process, so it must not be signalled.
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

void BackgroundProcess::send_signal(int signal_number) {
  if (!ended_) ::kill(pid_, signal_number);
}

bool BackgroundProcess::running() {
  if (ended_) return false;
  int status = 0;
  pid_t rc;
  // WNOHANG makes waitpid return 0 while the child still runs. Once it returns the pid, the child
  // is reaped and the result has to be kept, as a later wait() cannot ask the system for it again.
  while ((rc = waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (rc == pid_) ended_ = result_of(status);
  return !ended_;
}

ProcessResult BackgroundProcess::wait() {
  if (!ended_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = result_of(status);
  }
  return *ended_;
}

fs::path agent_binary() { return ZOLVANE_BINARY; }

fs::path helper_binary(const std::string& name) { return fs::path(ZOLVANE_TEST_HELPER_DIR) / name; }

}  // namespace zolvane::testing
