// The report file's sink: only system calls, so that it needs no memory.
#include "report_sink.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace vcam {

void FileSink::write(const char *part, std::size_t size) {
  while (size > 0) {
    if (used_ == sizeof buffer_)
      flush();
    const std::size_t taken = std::min(size, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, part, taken);
    used_ += taken;
    part += taken;
    size -= taken;
  }
}

// After a failed write the rest is only dropped: the file is known to be
// incomplete, and finish says why.
void FileSink::flush() {
  std::size_t done = 0;
  while (done < used_ && error_ == 0) {
    const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  used_ = 0;
}

int FileSink::finish() {
  flush();
  return error_;
}

}  // namespace vcam
