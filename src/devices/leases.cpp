/*
 * Tells which task holds each device's lease by matching lock files against the kernel's list of
 * locks. LeaseHolders turns a serial into a file name, looks up that file's device and inode among
 * the flock entries, and reads the holder line only after a match. The line alone proves nothing,
 * since it outlives the lock of the runner that wrote it.
 */
#include "devices/leases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/text/ascii.hpp"

namespace devices {
namespace {

constexpr std::size_t kHolderFileMax = 256;

// Gives -1 for anything but a whole decimal number, which the callers' tests for values above 0
// then refuse: "12x" stops before its end and gives -1.
std::int64_t ToInt(std::string_view s) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : -1;
}

std::string ReadBounded(const std::string& path, std::size_t max) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting if the path is
  // a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out(max, '\0');
  const ssize_t n = ::pread(fd, out.data(), max, 0);
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

std::string LeaseFileName(std::string_view serial) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : serial) {
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7F too; ':' is
    // 0x3A and becomes "%3A". As '%' is escaped itself, two serials cannot share a name.
    const auto c = static_cast<unsigned char>(ch);
    if (text::IsAlnum(ch) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".lock";
}

std::optional<Holder> ParseHolderLine(std::string_view content) {
  const std::vector<std::string_view> words =
      text::Words(content.substr(0, content.find('\n')), " \t\r");
  Holder h;
  if (words.size() == 2 && words[0].starts_with("task_id=") && words[1].starts_with("pid=")) {
    h.task_id = ToInt(words[0].substr(8));
    h.pid = ToInt(words[1].substr(4));
  } else if (words.size() == 4 && words[0] == "task" && words[2] == "pid") {
    h.task_id = ToInt(words[1]);
    h.pid = ToInt(words[3]);
  } else {
    return std::nullopt;
  }
  // Also catches the -1 of a number that did not parse.
  if (h.task_id <= 0 || h.pid <= 0) return std::nullopt;
  return h;
}

std::vector<HeldLock> ParseProcLocks(std::string_view text) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953260 0 EOF"
  std::vector<HeldLock> out;
  for (const std::string_view line : text::SplitLines(text)) {
    const std::vector<std::string_view> words = text::Words(line, " \t\v\f\r");
    // "->" in place of the type marks a waiter; POSIX locks are not leases.
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    HeldLock lock;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "fe:00:10953260" is major 254, minor
    // 0.
    if (std::sscanf(std::string(words[5]).c_str(), "%x:%x:%llu", &lock.major, &lock.minor,
                    &inode) != 3) {
      continue;
    }
    lock.inode = inode;
    lock.pid = ToInt(words[4]);
    out.push_back(lock);
  }
  return out;
}

std::string ReadProcLocks() {
  std::ifstream in("/proc/locks");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Holder> LeaseHolders(const std::string& lock_dir,
                                 const std::vector<std::string>& serials,
                                 std::string_view proc_locks) {
  std::vector<Holder> out(serials.size());
  if (lock_dir.empty()) return out;
  const std::vector<HeldLock> locks = ParseProcLocks(proc_locks);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    const std::string path = lock_dir + "/" + LeaseFileName(serials[i]);
    struct stat st {};
    // No file, or something other than a regular file, leaves the serial's {0, 0}, which means
    // free.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const HeldLock& lock : locks) {
      if (lock.inode != st.st_ino || lock.major != ::major(st.st_dev) ||
          lock.minor != ::minor(st.st_dev)) {
        continue;
      }
      const auto named = ParseHolderLine(ReadBounded(path, kHolderFileMax));
      // The lock decides, not the text: without a valid line the lease is still held, by task -1
      // and the kernel's pid.
      out[i] = named ? *named : Holder{-1, lock.pid > 0 ? lock.pid : 0};
      break;
    }
  }
  return out;
}

}  // namespace devices
