/*
 * Starts a child with fork and execve, then collects its stdout and stderr through two pipes until
 * both reach end of file or the wall limit passes. The parent closes its own write ends right
 * after the fork, polls both read ends in one loop so that neither pipe can fill up and block the
 * child, and finally reaps the child to get its status. Fd and Pipe own the descriptors, so early
 * returns close them too.
 */
#include "tests/scenario/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

extern char** environ;

namespace lanrise::test {

namespace {

// Owns one descriptor, with -1 meaning none. Copying is deleted because two owners would close the
// same number twice; move assignment closes the old descriptor first and empties the source.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
  }
};

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::seconds wall_limit) {
  RunOptions options;
  options.wall_limit = wall_limit;
  return run_program(program, args, options);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  const auto wall_limit = options.wall_limit;
  RunResult result;
  Pipe out, err;
  if (!out.open() || !err.open()) return result;

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // Holds pointers into argv_store, so it is filled only after that vector is complete, and before
  // the fork so that the child allocates nothing.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // fork rather than posix_spawn: the child may need a resource limit. Only
  // async-signal-safe calls between fork and exec.
  const int out_fd = options.stdout_path
                         ? ::open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                         : out.write_end.get();
  // Can only be negative when stdout_path was given, since the pipe opened successfully; that
  // makes the dereference below valid.
  if (out_fd < 0) {
    result.err = "cannot open " + *options.stdout_path;
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err.write_end.get(), STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    if (options.file_size_limit) {
      const rlimit lim{static_cast<rlim_t>(*options.file_size_limit), static_cast<rlim_t>(*options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  if (options.stdout_path) ::close(out_fd);
  // While the parent held a write end, read would never report end of file. With stdout_path set,
  // the stdout pipe ends once the child execs, leaving result.out empty.
  out.write_end.reset();
  err.write_end.reset();
  if (pid < 0) {
    result.err = "cannot start " + program;
    return result;
  }
  std::thread helper;
  if (options.while_running) helper = std::thread([&] { options.while_running(pid); });

  const auto deadline = std::chrono::steady_clock::now() + wall_limit;
  std::array<pollfd, 2> fds{{{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Output read so far is kept. The killed child ends by a signal, so exit_status stays -1.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  // Joined before waitpid, so the pid the callback holds is not yet reaped and cannot be reused.
  if (helper.joinable()) helper.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed execve shows up here as status 127.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace lanrise::test
