/*
 * Runs a program as a child process and lets a test watch and end it. The constructor creates a
 * temporary directory, builds the environment and spawns the child with its output going to files
 * there, which can be read back at any time. pid_ carries the state: it is positive while a child
 * is left to reap and -1 after a failed spawn or once Wait has collected the exit, when status_
 * holds the result. The destructor stops the child before deleting the directory.
 */
#include "tests/support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env) {
  char tmpl[] = "/tmp/service-process.XXXXXX";
  dir_ = mkdtemp(tmpl);

  // Keyed by name so that an override replaces the inherited value instead of adding a second
  // entry for the same variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Splits at the first '=' only, so "A=b=c" gives name A and value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : vars) env_entries.push_back(k + "=" + v);
  // Pointers are taken only once env_entries is complete, since a later push_back could reallocate
  // and leave them dangling; argv below follows the same order.
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    // With -1 here, Wait returns the initial status_ of -1 at once and Signal and Stop do nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ServiceProcess::~ServiceProcess() {
  Stop();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

int ServiceProcess::Wait(int timeout_ms) {
  if (pid_ < 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A normal exit gives 0 to 255 and a signal gives 128 plus its number, so SIGKILL (9) yields
      // 137; a negative result therefore can't come from a reaped child.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool ServiceProcess::WaitListening(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ < 0 || waitpid(pid_, nullptr, WNOHANG) != 0) return false;
    // A fresh socket is used for each attempt and closed at once, so the service may see a
    // connection that carries no data.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ServiceProcess::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // A timeout leaves pid_ set, which is what permits the SIGKILL; the second Wait then reaps the
  // child.
  if (Wait(5000) < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
}

void ServiceProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

std::string ServiceProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ServiceProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

}  // namespace support
