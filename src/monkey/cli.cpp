#include "monkey/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/process/process.hpp"

namespace monkey {
namespace {

// True when the file did not exist and now does (empty); false when it exists or cannot be made.
bool CreateExclusive(const std::string& path, bool& existed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  existed = fd < 0 && errno == EEXIST;
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Removes a package file that a failed download left empty; a file with bytes in it stays.
void RemoveIfEmpty(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    ::unlink(path.c_str());
  }
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RunJob(const models::MonkeyTask& task, const JobDirs& dirs) {
  const std::string pkg_path = ClaimPackagePath(dirs.package_dir, UnixSeconds(), task.Id);

  logging::Debug("正在下载apk：", task.PackageURL);
  // "--" keeps a URL that starts with "-" from being read as an option.
  if (const core::Error err = process::Run("wget", {"-O", pkg_path, "--", task.PackageURL})) {
    logging::Error{err};
    RemoveIfEmpty(pkg_path);
  }
  logging::Debug("下载完毕，开始调用monkey服务，安装包路径", pkg_path);

  const std::vector<std::string> args = {
      "main_run.py",                                     //
      "-task_id",    std::to_string(task.Id),            //
      "-pkg_path",   pkg_path,                           //
      "-package",    task.PackageName,                   //
      "-activity",   task.LaunchActivity,                //
      "-count",      std::to_string(task.DeviceAmount),  //
      "-time",       std::to_string(task.RunTime),       //
  };
  std::string launch = dirs.runner_dir + " python3";
  for (const std::string& a : args) launch += " " + a;
  logging::Debug{launch};

  if (const core::Error err = process::Run("python3", args, dirs.runner_dir)) logging::Error{err};
}

}  // namespace

std::string ClaimPackagePath(const std::string& package_dir, std::int64_t unix_seconds,
                             std::int64_t task_id) {
  const std::string plain = package_dir + std::to_string(unix_seconds) + ".apk";
  bool existed = false;
  if (CreateExclusive(plain, existed) || !existed) return plain;
  // Same-second jobs would otherwise write one file at once; task ids are unique.
  std::string own =
      package_dir + std::to_string(unix_seconds) + "-" + std::to_string(task_id) + ".apk";
  CreateExclusive(own, existed);
  return own;
}

void runAndroidMonkeyCmd(models::MonkeyTask task, const JobDirs& dirs) {
  // A job runs on a detached thread: a fault here must not end the service.
  try {
    RunJob(task, dirs);
  } catch (const std::exception& e) {
    try {
      logging::Error(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace monkey
