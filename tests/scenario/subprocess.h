// Runs a program to its end and keeps what it printed.
#pragma once

#include <chrono>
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

}  // namespace lanrise::test
