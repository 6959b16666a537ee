#pragma once

// The byte stream under one request exchange. Internal to the web library.

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web::detail {

/// A connected socket read and written with plain system calls. When a call would block, Wait
/// decides what happens: the default polls (a thread that may block), the engine's coroutine
/// stream suspends the request until the socket is ready (an I/O thread that must not).
class Stream {
 public:
  /// `read_stall`: how long a read may wait for a byte before it fails with timed_out (0: no
  /// limit).
  explicit Stream(int fd, std::chrono::milliseconds read_stall = {})
      : fd_(fd), read_stall_(read_stall) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Reads up to n bytes; 0 with `eof` at the end of the stream.
  std::size_t ReadSome(void* data, std::size_t n, boost::system::error_code& ec);
  /// Writes a prefix of the parts; never signals SIGPIPE.
  std::size_t WriteSome(const iovec* parts, std::size_t count, boost::system::error_code& ec);
  /// Writes all parts, in order.
  void WriteAll(const boost::asio::const_buffer* parts, std::size_t count,
                boost::system::error_code& ec);
  /// How long a read may wait for a byte.
  std::chrono::milliseconds ReadStall() const { return read_stall_; }
  /// Waits `how_long` without reading or writing (the default sleeps).
  virtual void Pause(std::chrono::milliseconds how_long);

 protected:
  /// Returns once the socket is readable (or writable); sets ec when waiting failed, or
  /// timed_out when a read waited longer than the read stall.
  virtual void Wait(bool for_write, boost::system::error_code& ec);
  int fd() const { return fd_; }

 private:
  // Repeats a non-blocking socket call until it gives a count (0 included) or fails, waiting
  // whenever it would block; -1 with ec set on failure.
  template <class Call>
  ssize_t UntilDone(bool for_write, boost::system::error_code& ec, Call call);

  int fd_;
  std::chrono::milliseconds read_stall_;
};

/// Adapts a Stream to Beast's synchronous read-stream concept.
class BeastReader {
 public:
  explicit BeastReader(Stream& stream) : stream_(stream) {}
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return stream_.ReadSome(first.data(), first.size(), ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Stream& stream_;
};

}  // namespace web::detail
