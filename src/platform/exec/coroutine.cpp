#include "platform/exec/coroutine.hpp"

#include <sys/mman.h>
#include <unistd.h>

// The bare fcontext switch, not boost::context::fiber: in Boost 1.74 a fiber has sanitizer hooks
// only in the ucontext build (swapcontext, ~40 times slower; not Debian's), and none for TSan.
#include <boost/context/detail/fcontext.hpp>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MONKEY_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define MONKEY_TSAN 1
#endif

namespace exec {
namespace {

namespace ctx = boost::context::detail;

#if defined(MONKEY_ASAN) || defined(MONKEY_TSAN)
// Instrumented frames are several times larger.
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
// Enough for the usual number of answers waiting on slow readers; beyond it stacks are unmapped,
// so their touched pages do not stay resident after a burst.
constexpr std::size_t kKeptStacks = 32;

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks are mapped once and reused by later coroutines of the same thread.
struct StackList {
  std::vector<void*> free;
  ~StackList() {
    for (void* base : free) ::munmap(base, kStackSize + PageSize());
  }
};
thread_local StackList stacks;

void* TakeStack() {
  if (!stacks.free.empty()) {
    void* base = stacks.free.back();
    stacks.free.pop_back();
    return base;
  }
  const std::size_t total = kStackSize + PageSize();
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  // A guard page below the stack turns an overflow into a fault instead of silent corruption.
  ::mprotect(base, PageSize(), PROT_NONE);
  return base;
}

void GiveBackStack(void* base) {
  if (stacks.free.size() < kKeptStacks) {
    stacks.free.push_back(base);
  } else {
    ::munmap(base, kStackSize + PageSize());
  }
}

}  // namespace

std::size_t Coroutine::StackSize() { return kStackSize; }

Coroutine::Coroutine(std::function<void(Coroutine&)> body) : body_(std::move(body)) {
  stack_base_ = TakeStack();
  char* top = static_cast<char*>(stack_base_) + PageSize() + kStackSize;
  self_ = ctx::make_fcontext(top, kStackSize, [](ctx::transfer_t t) { Coroutine::Entry(&t); });
#ifdef MONKEY_TSAN
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Coroutine::~Coroutine() {
  if (!done_ && started_) {
    // A suspended body is not unwound: its stack (with whatever its frames own) and its TSan
    // fiber are leaked here, rather than reused under live frames. The web engine destroys one so
    // only when its loops go (the engine's destruction) while an answer still waits on its reader,
    // as after a stop whose grace period ran out.
    return;
  }
#ifdef MONKEY_TSAN
  if (tsan_fiber_ != nullptr) __tsan_destroy_fiber(tsan_fiber_);
#endif
  GiveBackStack(stack_base_);
}

void Coroutine::Entry(void* transfer) {
  auto* t = static_cast<ctx::transfer_t*>(transfer);
  auto* self = static_cast<Coroutine*>(t->data);
  self->caller_ = t->fctx;
#ifdef MONKEY_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  self->Run();
  self->done_ = true;
#ifdef MONKEY_ASAN
  // No fake stack to keep: this stack is finished.
  __sanitizer_start_switch_fiber(nullptr, self->caller_bottom_, self->caller_size_);
#endif
#ifdef MONKEY_TSAN
  __tsan_switch_to_fiber(self->tsan_caller_, 0);
#endif
  ctx::jump_fcontext(self->caller_, nullptr);
  std::abort();  // a finished coroutine is never resumed
}

void Coroutine::Run() {
  try {
    body_(*this);
  } catch (...) {
    // The body owns its error handling; an escape must not cross the stack switch.
  }
  body_ = nullptr;
}

void Coroutine::Resume() {
  if (done_) return;
  started_ = true;
#ifdef MONKEY_ASAN
  void* loop_fake = nullptr;
  __sanitizer_start_switch_fiber(&loop_fake, static_cast<char*>(stack_base_) + PageSize(),
                                 kStackSize);
#endif
#ifdef MONKEY_TSAN
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(self_, this);
#ifdef MONKEY_ASAN
  __sanitizer_finish_switch_fiber(loop_fake, nullptr, nullptr);
#endif
  self_ = t.fctx;
}

void Coroutine::Suspend() {
#ifdef MONKEY_ASAN
  __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
#ifdef MONKEY_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(caller_, nullptr);
#ifdef MONKEY_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
  caller_ = t.fctx;
}

}  // namespace exec
