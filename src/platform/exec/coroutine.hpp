#pragma once

#include <cstddef>
#include <functional>

namespace exec {

/// A stackful coroutine for one thread's event loop: its body runs on a stack of its own and
/// may suspend in the middle (waiting for a socket), to be resumed later from the loop. Stacks
/// come from a free list of the creating thread, so a coroutine per request costs no mapping
/// once the loop has warmed up. Resume and Suspend must happen on the thread that created it.
/// A coroutine should have finished before it is destroyed: a suspended body is never unwound,
/// and its stack and everything its frames own are leaked (see the destructor).
class Coroutine {
 public:
  /// A coroutine that will run `body`; nothing runs until the first Resume.
  explicit Coroutine(std::function<void(Coroutine&)> body);
  ~Coroutine();
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  /// From the loop: runs the body until it suspends or ends.
  void Resume();
  /// From inside the body: returns to the Resume that is running it.
  void Suspend();
  /// True once the body has returned.
  bool Done() const { return done_; }

  /// Usable bytes of each coroutine stack.
  static std::size_t StackSize();

 private:
  static void Entry(void* transfer);  // takes boost's transfer_t by address, see the .cpp
  void Run();

  std::function<void(Coroutine&)> body_;
  void* stack_base_ = nullptr;  // the mapping, guard page first
  void* self_ = nullptr;        // the body's context while it is suspended
  void* caller_ = nullptr;      // the loop's context while the body runs
  bool done_ = false;
  bool started_ = false;
  // Sanitizer bookkeeping for stack switches; unused in plain builds.
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] const void* caller_bottom_ = nullptr;
  [[maybe_unused]] std::size_t caller_size_ = 0;
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  [[maybe_unused]] void* tsan_caller_ = nullptr;
};

}  // namespace exec
