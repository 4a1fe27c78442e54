// What ends a recording's sense part way: the program replaces itself with
// another (the exec family: `exec PATH`, and the new program's calls go on
// in the next part), or resets the virtual camera, whose answers then start
// over from another scenario (`reset cN`: the recording no longer applies).
// Neither opens a recording: before the first call there is none to tell.
#include <alloca.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include <unistd.h>

#include "next_definition.h"
#include "record_line.h"
#include "recorder_state.h"
#include "recording_file.h"
#include "zylstream_virtual.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

extern char **environ;

namespace {

// Written before the exec, which leaves nothing of this process to write
// after it; an exec that returns failed, and the program goes on.
class ExecNoted {
public:
  explicit ExecNoted(const char *path) : noted_(recording_open()) {
    if (!noted_)
      return;
    RecordLine line;
    line.text("exec ").quoted_word(path != nullptr ? path : "(null)");
    record(line);
  }
  explicit ExecNoted(int fd) : noted_(recording_open()) {
    if (!noted_)
      return;
    RecordLine line;
    line.text("exec \"(descriptor ").number(static_cast<std::uint64_t>(fd < 0 ? 0 : fd)).text(")\"");
    record(line);
  }
  ~ExecNoted() {
    if (!noted_)
      return;
    const int failure = errno;
    RecordLine line;
    line.text("# the exec before failed (errno ").number(static_cast<std::uint64_t>(failure));
    line.text("): the program went on");
    record(line);
    errno = failure;
  }
  ExecNoted(const ExecNoted &) = delete;
  ExecNoted &operator=(const ExecNoted &) = delete;

private:
  bool noted_;
};

void note_reset() {
  if (!recording_open())
    return;
  RecordLine line;
  line.text("reset c").number(calls_begun());
  record(line);
}

// The arguments of an execl-like call: how many there are before the null,
// from the first; then, into room for them and the null, the arguments
// themselves, which leaves the list past the null (at execle's environment).
std::size_t arguments_from(const char *first, va_list *rest) {
  if (first == nullptr)
    return 0;
  va_list counting;
  va_copy(counting, *rest);
  std::size_t count = 1;
  while (va_arg(counting, char *) != nullptr)
    ++count;
  va_end(counting);
  return count;
}

void take_arguments(const char *first, va_list *rest, char **argv, std::size_t count) {
  argv[0] = const_cast<char *>(first);
  for (std::size_t i = 1; i < count; ++i)
    argv[i] = va_arg(*rest, char *);
  if (count > 0)
    (void)va_arg(*rest, char *);  // the null
  argv[count] = nullptr;
}

}  // namespace

RECORDER_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
  RECORDER_NEXT(execve);
  const ExecNoted noted(path);
  return real(path, argv, envp);
}

RECORDER_EXPORT int execv(const char *path, char *const argv[]) {
  RECORDER_NEXT(execv);
  const ExecNoted noted(path);
  return real(path, argv);
}

RECORDER_EXPORT int execvp(const char *file, char *const argv[]) {
  RECORDER_NEXT(execvp);
  const ExecNoted noted(file);
  return real(file, argv);
}

RECORDER_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
  RECORDER_NEXT(execvpe);
  const ExecNoted noted(file);
  return real(file, argv, envp);
}

RECORDER_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) {
  RECORDER_NEXT(fexecve);
  const ExecNoted noted(fd);
  return real(fd, argv, envp);
}

// The execl forms are the execv ones with their arguments gathered, on the
// stack: no allocation, as a forked child of a threaded program needs.
// `exec` gets them while they are there; `rest` is left past the null (at
// execle's environment).
namespace {
template <typename Exec>
int with_arguments(const char *first, va_list *rest, Exec exec) {
  const std::size_t count = arguments_from(first, rest);
  char **argv = static_cast<char **>(alloca((count + 1) * sizeof(char *)));
  take_arguments(first, rest, argv, count);
  return exec(argv);
}
}  // namespace

RECORDER_EXPORT int execl(const char *path, const char *first, ...) {
  RECORDER_NEXT(execve);
  va_list rest;
  va_start(rest, first);
  const int answer = with_arguments(first, &rest, [&](char **argv) {
    const ExecNoted noted(path);
    return real(path, argv, environ);
  });
  va_end(rest);
  return answer;
}

RECORDER_EXPORT int execlp(const char *file, const char *first, ...) {
  RECORDER_NEXT(execvp);
  va_list rest;
  va_start(rest, first);
  const int answer = with_arguments(first, &rest, [&](char **argv) {
    const ExecNoted noted(file);
    return real(file, argv);
  });
  va_end(rest);
  return answer;
}

RECORDER_EXPORT int execle(const char *path, const char *first, ...) {
  RECORDER_NEXT(execve);
  va_list rest;
  va_start(rest, first);
  const int answer = with_arguments(first, &rest, [&](char **argv) {
    char **envp = va_arg(rest, char **);
    const ExecNoted noted(path);
    return real(path, argv, envp);
  });
  va_end(rest);
  return answer;
}

// The virtual camera's control API: a program that drives the camera itself
// resets it, or unloads its scenario, and the call clock starts over.
//
// On a camera these stand for functions its library does not have: a program
// that finds them gets a failure it can read, as from any GError function.
namespace {
gboolean no_virtual_camera(GError **error) {
  g_set_error_literal(error, g_quark_from_static_string("quorlin-record"), 1,
                      "the platform's library is not the virtual camera");
  return FALSE;
}
}  // namespace

RECORDER_EXPORT gboolean zyl_virtual_reset(const gchar *scenario_text, GError **error) {
  RECORDER_NEXT(zyl_virtual_reset);
  if (real == nullptr)
    return no_virtual_camera(error);
  const gboolean answer = real(scenario_text, error);
  const int saved = errno;
  note_reset();
  errno = saved;
  return answer;
}

RECORDER_EXPORT gboolean zyl_virtual_reset_from_file(const gchar *path, GError **error) {
  RECORDER_NEXT(zyl_virtual_reset_from_file);
  if (real == nullptr)
    return no_virtual_camera(error);
  const gboolean answer = real(path, error);
  const int saved = errno;
  note_reset();
  errno = saved;
  return answer;
}

RECORDER_EXPORT void zyl_virtual_unload(void) {
  RECORDER_NEXT(zyl_virtual_unload);
  if (real == nullptr)
    return;
  real();
  const int saved = errno;
  note_reset();
  errno = saved;
}
