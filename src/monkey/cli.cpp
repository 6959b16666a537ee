#include "monkey/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "monkey/job_metrics.hpp"
#include "platform/core/fault.hpp"
#include "platform/exec/watch.hpp"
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

// One job on its way: the steps run on pool threads, and no thread waits while a child runs.
struct Job {
  models::MonkeyTask task;
  JobDirs dirs;
  std::string pkg_path;
  std::function<void()> done;  // called once, after the last step
  JobCount count;              // running until the last step lets the job go
};
using JobPtr = std::shared_ptr<Job>;

void DownloadEnded(const JobPtr& job, core::Error err);
void RunnerEnded(const JobPtr& job, core::Error err);

// A fault in a step must not end the service; the job then ends there.
void Guarded(const JobPtr& job, const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (...) {
    try {
      if (auto text = core::CurrentExceptionText()) logging::Error(text->c_str());
    } catch (...) {
    }
  }
  if (job->done) std::exchange(job->done, nullptr)();
}

// Runs `then` with the child's outcome once it has ended.
void WhenEnded(const JobPtr& job, const process::Child& child,
               void (*then)(const JobPtr&, core::Error)) {
  exec::WhenReadable(
      child.pidfd, [job, child, then] { Guarded(job, [&] { then(job, process::Wait(child)); }); });
}

void StartDownload(const JobPtr& job) {
  const models::MonkeyTask& task = job->task;
  job->pkg_path = ClaimPackagePath(job->dirs.package_dir, UnixSeconds(), task.Id);

  logging::Debug("正在下载apk：", task.PackageURL);
  // "--" keeps a URL that starts with "-" from being read as an option.
  auto child = process::Start("wget", {"-O", job->pkg_path, "--", task.PackageURL});
  if (!child) return DownloadEnded(job, child.error());
  WhenEnded(job, *child, DownloadEnded);
}

void DownloadEnded(const JobPtr& job, core::Error err) {
  const models::MonkeyTask& task = job->task;
  CountJobStep(JobProgram::kWget, err);
  if (err) {
    logging::Error{err};
    RemoveIfEmpty(job->pkg_path);
  }
  logging::Debug("下载完毕，开始调用monkey服务，安装包路径", job->pkg_path);

  const std::vector<std::string> args = {
      "main_run.py",                                     //
      "-task_id",    std::to_string(task.Id),            //
      "-pkg_path",   job->pkg_path,                      //
      "-package",    task.PackageName,                   //
      "-activity",   task.LaunchActivity,                //
      "-count",      std::to_string(task.DeviceAmount),  //
      "-time",       std::to_string(task.RunTime),       //
  };
  std::string launch = job->dirs.runner_dir + " python3";
  for (const std::string& a : args) launch += " " + a;
  logging::Debug{launch};

  process::EnvAdditions env;
  if (job->dirs.runner_token) {
    env.push_back(std::string(kRunnerTokenVariable) + "=" + job->dirs.runner_token(task.Id));
  }
  auto child = process::Start("python3", args, job->dirs.runner_dir, env);
  if (!child) return RunnerEnded(job, child.error());
  WhenEnded(job, *child, RunnerEnded);
}

void RunnerEnded(const JobPtr& job, core::Error err) {
  CountJobStep(JobProgram::kRunner, err);
  if (err) logging::Error{err};
  const bool ended_badly =
      err.Kind() == core::ErrorKind::kExitStatus || err.Kind() == core::ErrorKind::kSignal;
  if (err && ended_badly && job->dirs.runner_failed) job->dirs.runner_failed(job->task.Id, err);
  if (job->done) std::exchange(job->done, nullptr)();
}

void Begin(models::MonkeyTask task, const JobDirs& dirs, std::function<void()> done) {
  auto job = std::make_shared<Job>(std::move(task), dirs, std::string(), std::move(done));
  Guarded(job, [&] { StartDownload(job); });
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
  std::promise<void> finished;
  auto ended = finished.get_future();
  Begin(std::move(task), dirs, [&finished] { finished.set_value(); });
  ended.wait();
}

void StartAndroidMonkeyJob(models::MonkeyTask task, const JobDirs& dirs) {
  Begin(std::move(task), dirs, nullptr);
}

}  // namespace monkey
