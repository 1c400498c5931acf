/*
 * Writes bytes directly to a descriptor and latches the first failure. Both write overloads and
 * the ostream end in one loop over ::write, which the stream reaches through a streambuf without a
 * buffer. After a failure, writes return false without touching the descriptor until open starts
 * afresh.
 */
#include "net/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>

namespace lanrise::sim {

std::string write_error_text(int err) {
  switch (err) {
    case EFBIG:
      return std::string(std::strerror(err)) + " (the file-size limit, ulimit -f, was reached)";
    case EPIPE:
      return std::string(std::strerror(err)) + " (the reader went away)";
    default:
      return std::strerror(err);
  }
}

namespace {

// Unbuffered: sputn goes straight to the file, as one write.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(OutputFile& file) : file_(file) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // All or nothing: a partly written block reports 0, which makes the ostream set its bad bit.
    return file_.write(s, static_cast<std::size_t>(n)) ? n : 0;
  }
  int_type overflow(int_type c) override {
    // An eof argument carries no character, and returning eof would signal failure, so another
    // value is returned.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return file_.write(&ch, 1) ? c : traits_type::eof();
  }

 private:
  OutputFile& file_;
};

}  // namespace

struct OutputFile::Impl {
  explicit Impl(OutputFile& self) : buf(self), out(&buf) {}
  int fd = -1;
  std::string path;
  std::string error;
  bool failed = false;
  std::function<void()> on_failure;
  FileBuf buf;
  std::ostream out;

  void fail(int err) {
    if (failed) return;
    failed = true;
    error = write_error_text(err);
    // Called after the state is set, so a hook that writes again gets false instead of recursing.
    if (on_failure) on_failure();
  }
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>(*this)) {}

OutputFile::~OutputFile() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool OutputFile::open(const std::string& path) {
  close();
  impl_->path = path;
  impl_->failed = false;
  impl_->error.clear();
  // Without this, a stream that failed on the previous file would refuse all output to the new
  // one.
  impl_->out.clear();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Set directly rather than through fail, so a failed open does not call the hook.
    impl_->failed = true;
    impl_->error = std::strerror(errno);
    return false;
  }
  impl_->fd = fd;
  return true;
}

bool OutputFile::is_open() const { return impl_->fd >= 0; }
const std::string& OutputFile::path() const { return impl_->path; }

bool OutputFile::write(std::span<const std::uint8_t> bytes) {
  return write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool OutputFile::write(const char* text, std::size_t n) {
  Impl& f = *impl_;
  if (f.failed || f.fd < 0) return false;
  while (n > 0) {
    const ssize_t done = ::write(f.fd, text, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      f.fail(errno);
      return false;
    }
    // A file-size limit first shortens a write, then refuses the next one;
    // the loop turns that into EFBIG.
    text += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool OutputFile::failed() const { return impl_->failed; }
const std::string& OutputFile::error() const { return impl_->error; }
void OutputFile::on_failure(std::function<void()> hook) { impl_->on_failure = std::move(hook); }
std::ostream& OutputFile::stream() { return impl_->out; }

bool OutputFile::close() {
  Impl& f = *impl_;
  if (f.fd < 0) return !f.failed;
  const int rc = ::close(f.fd);
  // Cleared before fail runs, so the descriptor cannot be closed twice. EINTR is neither retried
  // nor reported, because Linux has already released the descriptor by then.
  f.fd = -1;
  if (rc != 0 && errno != EINTR) f.fail(errno);
  return !f.failed;
}

}  // namespace lanrise::sim
