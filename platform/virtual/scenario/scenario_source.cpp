// Reading scenario text, from memory or from a file with the guarantees a
// path from the environment needs.
#include "scenario_source.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "statement_reader.h"

namespace vcam {

namespace {

constexpr off_t max_scenario_bytes = 16 * 1024 * 1024;

// Closes the file on every way out: memory can run out while it is read.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
  ~OpenFile() {
    if (fd >= 0)
      close(fd);
  }
  const int fd;
};

// Hands the lines given to it to the reader, and the reader's statements to
// the sink, until the reader stops.
class LineFeed {
public:
  LineFeed(const std::string &origin, StatementSink &sink, ReadFor purpose) : reader_(origin, purpose), sink_(sink) {}

  // ended: the line had an end of line.
  void line(std::string_view text, bool ended) {
    if (stopped_)
      return;
    switch (reader_.read(text, ended, statement_)) {
    case StatementReader::Read::statement:
      sink_.take(statement_);
      break;
    case StatementReader::Read::blank:
      break;
    case StatementReader::Read::cut:
    case StatementReader::Read::error:
      stopped_ = true;
      break;
    }
  }

  // Every line of text whose end is in it; returns what follows the last end of line.
  std::string_view lines(std::string_view text) {
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      line(text.substr(0, end), true);
      text.remove_prefix(end + 1);
    }
    return text;
  }

  bool finish(EndOfText &end, std::string &error) {
    if (reader_.error().empty())
      reader_.finish();
    if (!reader_.error().empty()) {
      error = reader_.error();
      return false;
    }
    end.mode = reader_.mode();
    end.cut = reader_.cut();
    return true;
  }

private:
  StatementReader reader_;
  StatementSink &sink_;
  Statement statement_;
  bool stopped_ = false;
};

}  // namespace

// Lines are cut from the text in place: a copy could fail for the end of the
// text and cut the scenario short.
bool read_scenario_text(std::string_view text, const std::string &origin, StatementSink &sink, EndOfText &end,
                        std::string &error, ReadFor purpose) {
  error.clear();
  LineFeed feed(origin, sink, purpose);
  const std::string_view last = feed.lines(text);
  if (!last.empty())
    feed.line(last, false);
  return feed.finish(end, error);
}

// GLib's loaders do not keep these guarantees, so the file is read here:
// g_file_get_contents opens the path without O_NONBLOCK (a FIFO without a
// writer blocks it for ever), reads any other kind of file to its end with no
// limit (/dev/zero until memory is gone) and reports through g_malloc, which
// aborts when memory runs out; g_mapped_file_new_from_fd would take the
// descriptor opened here, but a file cut short while mapped kills the process
// with SIGBUS, and it too allocates with g_malloc.
//
// Only a regular file is read, and only up to a size no scenario needs: a
// directory, a FIFO or a device would otherwise read as an empty scenario,
// block in open for ever, or fill memory. O_NONBLOCK keeps open from waiting
// for a FIFO's writer; the checks look at what was opened, not at the path.
//
// The file is read to its end even after a bad line, so that a file that
// cannot be read is said as such whatever its lines hold.
bool read_scenario_file(const std::string &path, StatementSink &sink, EndOfText &end, std::string &error,
                        ReadFor purpose) {
  error.clear();
  const OpenFile file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = path + ": cannot read scenario file: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (info.st_size > max_scenario_bytes) {
    error = path + ": larger than 16 MiB";
    return false;
  }
  LineFeed feed(path, sink, purpose);
  std::string partial;  // a line that runs past the end of a chunk
  std::size_t total = 0;
  // The file may grow between fstat and the last read: stop one byte past the limit.
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      error = path + ": cannot read scenario file: " + std::strerror(errno);
      return false;
    }
    if (got == 0)
      break;
    total += static_cast<std::size_t>(got);
    if (total > static_cast<std::size_t>(max_scenario_bytes)) {
      error = path + ": larger than 16 MiB";
      return false;
    }
    std::string_view text(chunk, static_cast<std::size_t>(got));
    const std::size_t first_end = text.find('\n');
    if (!partial.empty() && first_end != std::string_view::npos) {
      partial.append(text.substr(0, first_end));
      feed.line(partial, true);
      partial.clear();
      text.remove_prefix(first_end + 1);
    }
    partial.append(feed.lines(text));
  }
  if (!partial.empty())
    feed.line(partial, false);
  return feed.finish(end, error);
}

}  // namespace vcam
