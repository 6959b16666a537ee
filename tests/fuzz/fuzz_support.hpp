#pragma once

// Shared by the libFuzzer targets: a heap meter that fails an input whose peak heap use is out
// of proportion to its size, a check that fails loudly, and small input splitters.

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

/// Heap one input may hold at its peak: a fixed allowance plus this much per input byte.
inline constexpr std::size_t kHeapFloorBytes = 1u << 20;
inline constexpr std::size_t kHeapBytesPerInputByte = 1u << 20;

/// Fails the input (abort, so libFuzzer keeps it as a crash) with `what` when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

namespace detail {

// Counted on the fuzzing thread only, and only while a meter runs.
inline thread_local bool t_metering = false;
inline thread_local long long t_live = 0;
inline thread_local long long t_peak = 0;

inline void OnMalloc(const volatile void*, std::size_t size) {
  if (!t_metering) return;
  t_live += static_cast<long long>(size);
  if (t_live > t_peak) t_peak = t_live;
}

inline void OnFree(const volatile void* p) {
  // The hook runs before the block is released, so its size can still be asked.
  if (!t_metering || !__sanitizer_get_ownership(p)) return;
  t_live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

inline bool InstallHooks() {
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}

}  // namespace detail

/// Measures the peak heap of one input from construction to destruction; declare it first in
/// LLVMFuzzerTestOneInput so that everything the input builds is inside its scope.
class HeapMeter {
 public:
  explicit HeapMeter(std::size_t input_size)
      : limit_(static_cast<long long>(kHeapFloorBytes + kHeapBytesPerInputByte * input_size)),
        input_size_(input_size) {
    static const bool installed = detail::InstallHooks();
    Check(installed, "malloc hooks could not be installed");
    detail::t_live = 0;
    detail::t_peak = 0;
    detail::t_metering = true;
  }
  ~HeapMeter() {
    detail::t_metering = false;
    if (detail::t_peak > limit_) {
      std::fprintf(stderr, "heap blow-up: an input of %zu bytes peaked at %lld heap bytes\n",
                   input_size_, detail::t_peak);
      std::abort();
    }
  }
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

 private:
  long long limit_;
  std::size_t input_size_;
};

/// The input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Splits at every `sep`; n separators give n + 1 parts.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

/// The text before the first `sep` (all of it when there is none); `s` keeps what follows.
inline std::string_view TakeUntil(std::string_view& s, char sep) {
  std::size_t at = s.find(sep);
  std::string_view head = s.substr(0, at);
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return head;
}

/// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): the length of the
/// sequence at s[i], or 0 when no valid sequence starts there.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (b0 == 0xED) {
    n = 3, hi = 0x9F;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    n = 3;
  } else if (b0 == 0xF0) {
    n = 4, lo = 0x90;
  } else if (b0 == 0xF4) {
    n = 4, hi = 0x8F;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

/// True when the whole text is strict UTF-8.
inline bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// The text with every byte that is not part of a valid sequence replaced by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

/// Every byte as %XX: a form of the text that any percent decoder must give back exactly.
inline std::string PercentEncodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

}  // namespace fuzz
