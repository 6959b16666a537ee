#include "platform/text/errno_text.hpp"

#include <cerrno>
#include <cstring>

#include "platform/text/ascii.hpp"

namespace text {

std::string ErrnoText(int err) {
  switch (err) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case E2BIG:
      return "argument list too long";
    case ENOEXEC:
      return "exec format error";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EFAULT:
      return "bad address";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ETXTBSY:
      return "text file busy";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    case ELIBBAD:
      return "accessing a corrupted shared library";
    default:
      break;
  }
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string out = ::strerror_r(err, buf, sizeof buf);
  // "No such device" -> "no such device", but an acronym such as "RPC ..." keeps its case.
  if (out.size() >= 2 && !(out[1] >= 'A' && out[1] <= 'Z')) out[0] = LowerAscii(out[0]);
  return out;
}

}  // namespace text
