// A file the simulator writes while a run goes on: the capture, the bus trace.
//
// Every write goes straight to the descriptor, so the file is complete up to
// its last record when the run is killed, and a reader of a named pipe sees
// each record as it happens. The first failure is kept with its reason (a
// full disk, a file-size limit, a reader that went away); later writes are
// dropped, so the owner reports one error instead of millions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace lanrise::sim {

class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path`; false with error() saying why.
  bool open(const std::string& path);
  bool is_open() const;
  const std::string& path() const;

  // Writes all of `bytes` unless the file has failed; false once it has.
  bool write(std::span<const std::uint8_t> bytes);
  bool write(const char* text, std::size_t n);

  bool failed() const;
  // The reason of the first failure, as a user reads it; empty while none.
  const std::string& error() const;
  // Called once, at the first failure, from inside the failing write.
  void on_failure(std::function<void()> hook);

  // A stream over the same descriptor, for writers that take an ostream. It
  // keeps no buffer of its own: each write of the stream is one write here.
  std::ostream& stream();

  // Closes the descriptor; a failure to close counts as a failure to write.
  bool close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What errno means for a file being written, in words a user can act on.
std::string write_error_text(int err);

}  // namespace lanrise::sim
