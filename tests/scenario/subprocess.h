// Runs a program to its end and keeps what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lanrise::test {

struct RunResult {
  int exit_status = -1;  // -1 when it did not exit normally
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args`; a child still running after `wall_limit` is
// killed, so that a hung run fails its test instead of the whole suite.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::seconds wall_limit = std::chrono::seconds(120));

struct RunOptions {
  std::chrono::seconds wall_limit{120};
  // The child's stdout goes to this file instead of being kept (RunResult::out
  // stays empty).
  std::optional<std::string> stdout_path;
  // RLIMIT_FSIZE of the child, in bytes.
  std::optional<long> file_size_limit;
  // Called once the child runs, with its pid, while its output is read by a
  // thread of its own; the child is reaped after it returns.
  std::function<void(pid_t)> while_running;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace lanrise::test
