#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devices {

/// A lease file's name for a serial, as the runner makes it: bytes other than letters, digits
/// and "_.-~" as %XX (upper-case hex), then ".lock".
std::string LeaseFileName(std::string_view serial);

/// Who holds a lease.
struct Holder {
  std::int64_t task_id = 0;  ///< -1 when the lock is held but its file names no task
  std::int64_t pid = 0;
};

/// The holder a lease file names: "task_id=<id> pid=<pid>" (or the older "task <id> pid
/// <pid>"); nullopt for anything else.
std::optional<Holder> ParseHolderLine(std::string_view content);

/// A held flock as /proc/locks lists it: device numbers, inode and the holder's pid.
struct HeldLock {
  unsigned major = 0;
  unsigned minor = 0;
  std::uint64_t inode = 0;
  std::int64_t pid = 0;
};

/// The granted FLOCK entries of a /proc/locks text (waiters, "->", are left out).
std::vector<HeldLock> ParseProcLocks(std::string_view text);

/// The kernel's list of locks (/proc/locks); empty when it cannot be read.
std::string ReadProcLocks();

/// The holder of each serial's lease in `lock_dir`: {0, 0} when it is free or has no file. A
/// lease counts as held when /proc/locks lists a flock on its file (the text is given, so that
/// the kernel's list is read once per scan). Reading the list never takes a lock itself, so a
/// runner taking a lease at the same moment is never turned away by a scan.
std::vector<Holder> LeaseHolders(const std::string& lock_dir,
                                 const std::vector<std::string>& serials,
                                 std::string_view proc_locks);

}  // namespace devices
