/*
 * Reads a small file of secrets into a string, after checking that it is a regular file closed to
 * group and others. The file is opened once, and the checks and the reads share that descriptor,
 * so the file that was checked is the one read even if the path is replaced meanwhile. Failures
 * come back as errors that begin with the path.
 */
#include "platform/auth/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/text/errno_text.hpp"

namespace auth {
namespace {

// A file of secrets is a few lines; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// The mask drops the file type bits: a regular file's 0100640 shows as "0640".
std::string OctalMode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

core::Result<std::string> ReadPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::Of(path + ": " + text::ErrnoText(errno));
  // Closes the descriptor on each return below, the early failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Error::Of(path + ": " + text::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return core::Error::Of(path + ": not a regular file");
  if ((st.st_mode & 077) != 0) {
    return core::Error::Of(path + ": group or others have access (mode " + OctalMode(st.st_mode) +
                           "); it holds secrets: chmod 600 it");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::Of(path + ": " + text::ErrnoText(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so at most one buffer beyond the limit is held; exactly 1 MiB
    // still passes.
    if (content.size() > kMaxFileBytes) return core::Error::Of(path + ": larger than 1 MiB");
  }
  return content;
}

}  // namespace auth
