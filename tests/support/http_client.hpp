#pragma once

// A small blocking HTTP/1.x client for tests, over a real loopback socket, and a helper that
// serves a web::Engine on 127.0.0.1 with a port the system picks.
//
//   int port = support::StartServer(std::move(engine));
//   support::Client client(port);                       // one connection, keep-alive
//   auto r = client.Get("/tasks?page_size=2");
//   ASSERT_TRUE(r) << r.error().Text();
//   EXPECT_EQ(r->status, 200);
//   EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
//
// Odd requests go out byte for byte with SendRaw and are read back with ReadResponse.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace web {
class Engine;
}

namespace support {

/// Header fields in order, names as written or as received.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One answer as received.
struct Response {
  int status = 0;
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  std::string reason;
  /// Names as received, in order.
  Headers headers;
  /// The body, with any chunked framing removed.
  std::string body;
  /// The answer's bytes exactly as they came off the socket (head and framed body).
  std::string raw;

  /// The first value of a header (name case-insensitive), or nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  /// How many headers of that name (case-insensitive) the answer has.
  std::size_t Count(std::string_view name) const;
  /// True when the body came in chunked transfer encoding.
  bool Chunked() const;
};

/// One request to send.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  /// Sent as given, in order; "Host" and (with a body) "Content-Length" are added when absent.
  Headers headers;
  std::string body;
  /// 10 sends HTTP/1.0, 11 HTTP/1.1.
  int version = 11;
};

/// A blocking client on one connection to 127.0.0.1; several requests may go in turn
/// (keep-alive). Reads give up after 30 s so that a stuck server fails a test instead of
/// hanging it.
class Client {
 public:
  /// Connects to 127.0.0.1:port. Throws std::runtime_error when it cannot (a test fault).
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends the request and reads its answer. Fails when the connection breaks or the answer
  /// cannot be read.
  core::Result<Response> Send(const Request& request);
  /// GET with optional extra headers.
  core::Result<Response> Get(std::string target, Headers headers = {});
  /// POST of `body` as `content_type` (no Content-Type header when empty).
  core::Result<Response> Post(std::string target, std::string body, std::string content_type,
                              Headers headers = {});

  /// Writes bytes exactly as given. Fails when the write fails.
  core::Error SendRaw(std::string_view bytes);
  /// Writes `filler` over and over until the server sends something or closes the connection,
  /// or `limit` bytes have gone; gives the bytes written. What the server sent stays to be read
  /// (ReadResponse, ReadToClose). Fails when the server neither reads nor answers for 30 s.
  core::Result<std::size_t> Flood(std::string_view filler, std::size_t limit);
  /// Reads one answer; `head_request` says that it answers a HEAD request, so it has no body.
  /// Interim 1xx answers are skipped unless `keep_interim`. Fails on a closed connection or a
  /// malformed answer.
  core::Result<Response> ReadResponse(bool head_request = false, bool keep_interim = false);
  /// Reads until the server closes the connection; gives every byte not yet consumed.
  core::Result<std::string> ReadToClose();
  /// True when the server has closed the connection and nothing more is left to read.
  bool ServerClosed();

  /// Closes the connection normally.
  void Close();
  /// Closes the connection with a reset, so that the server's next writes fail.
  void Reset();

 private:
  // Makes at least n bytes available in buffer_; false at end of stream or on error.
  bool Fill(std::size_t n);
  core::Result<std::string> ReadLine();

  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;
  bool eof_ = false;
};

/// Sends one request on a connection of its own.
core::Result<Response> Fetch(int port, const Request& request);

/// Listens on 127.0.0.1:0 and serves `engine` on a detached thread; gives the port. The engine
/// stays alive until the process exits. Throws std::runtime_error when listening fails.
int StartServer(std::unique_ptr<web::Engine> engine);

/// Collects everything the web layer writes to standard output (request log, debug lines)
/// while it lives, and standard error too when asked; puts back the earlier outputs when it
/// ends, so captures nest.
class WebOutputCapture {
 public:
  explicit WebOutputCapture(bool capture_stderr = false);
  ~WebOutputCapture();
  WebOutputCapture(const WebOutputCapture&) = delete;
  WebOutputCapture& operator=(const WebOutputCapture&) = delete;

  /// What went to standard output so far.
  std::string Out() const;
  /// What went to standard error so far (when captured).
  std::string Err() const;
  /// The standard output text split into lines, newlines removed.
  std::vector<std::string> OutLines() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool capture_stderr_;
  std::function<void(std::string_view)> previous_out_;
  std::function<void(std::string_view)> previous_err_;
};

}  // namespace support
