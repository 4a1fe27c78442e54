/*
 * Finds the numbered files of a recording from their names alone. find_parts takes the numbers
 * from a scan of the folder or, if that fails, from trying names in turn. It then sorts them and
 * walks upward from 2, noting the gaps and applying the reading limit.
 */
#include "recording_parts.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Closes the folder on every way out.
struct OpenFolder {
  explicit OpenFolder(DIR *opened) : folder(opened) {}
  OpenFolder(const OpenFolder &) = delete;
  OpenFolder &operator=(const OpenFolder &) = delete;
  ~OpenFolder() {
    if (folder != nullptr)
      closedir(folder);
  }
  DIR *const folder;
};

// The N of a name `BASE.N` as the recorder writes it (decimal, no leading
// zero, from 2), or 0.
std::uint32_t number_in(const std::string &name, const std::string &base) {
  // The length test leaves at least one character after the dot, so digits[0] below exists.
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return 0;
  const std::string digits = name.substr(base.size() + 1);
  if (digits.size() > 6 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(digits));
  return number >= 2 && number < part_number_limit ? number : 0;
}

bool listed(const std::string &file, std::vector<std::uint32_t> &numbers) {
  const std::size_t slash = file.rfind('/');
  // For "/rec" the part before the slash is empty, so the root is named outright.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.empty())
    return true;
  const OpenFolder open(opendir(folder.c_str()));
  if (open.folder == nullptr)
    return false;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // cleared before each call.
  for (errno = 0; const dirent *entry = readdir(open.folder); errno = 0) {
    if (const std::uint32_t number = number_in(entry->d_name, base))
      numbers.push_back(number);
  }
  return errno == 0;
}

// A folder that cannot be listed: the names in the recorder's order, until
// the first that is not there.
void tried(const std::string &file, std::vector<std::uint32_t> &numbers) {
  for (std::uint32_t number = 2; number < part_number_limit; ++number) {
    struct stat there {};
    // lstat does not follow links, so a dangling link counts as there.
    if (lstat(part_path(file, number).c_str(), &there) != 0)
      return;
    numbers.push_back(number);
  }
}

}  // namespace

std::string part_path(const std::string &file, std::uint32_t number) {
  return number == 1 ? file : file + "." + std::to_string(number);
}

RecordingParts find_parts(const std::string &file) {
  std::vector<std::uint32_t> numbers;
  if (!listed(file, numbers)) {
    // A listing that failed midway may have left numbers, which would then appear twice.
    numbers.clear();
    tried(file, numbers);
  }
  std::sort(numbers.begin(), numbers.end());
  RecordingParts parts;
  parts.numbers.push_back(1);
  std::uint32_t expected = 2;
  for (const std::uint32_t number : numbers) {
    // With parts 2 and 5 there, this notes 3 and 4, and expected moves on to 6.
    for (; expected < number; ++expected) {
      ++parts.missing;
      if (parts.first_missing.size() < 4)
        parts.first_missing.push_back(expected);
    }
    expected = number + 1;
    // Part 1 is already in the list and takes one of the places.
    if (parts.numbers.size() < max_read_parts)
      parts.numbers.push_back(number);
    else
      ++parts.not_read;
  }
  return parts;
}
