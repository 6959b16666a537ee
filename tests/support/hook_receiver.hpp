#pragma once

// A webhook receiver on 127.0.0.1 with a port the system picks, plain HTTP or TLS, for tests of
// outgoing posts. It answers each request with the next status of its script (the last one
// repeats), or never when told to stay silent, and records what it got.
//
//   support::HookReceiver receiver({500, 500, 200});
//   ... point a hook at receiver.Url() ...
//   ASSERT_TRUE(receiver.WaitFor(3, std::chrono::seconds(10)));
//   receiver.Received()[2].Header("x-monkey-event")

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

/// One request as the receiver read it.
struct HookRequest {
  std::string method;
  std::string target;
  /// Names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  /// The value of a header (lower-case name), empty when absent.
  std::string Header(const std::string& name) const;
};

/// Where the receiver's TLS certificate and key are (PEM files).
struct TlsFiles {
  std::string certificate_chain;
  std::string private_key;
};

class HookReceiver {
 public:
  /// Starts listening. `statuses` empty: never answers (holds each connection open until the
  /// receiver ends). Throws std::runtime_error when it cannot listen.
  explicit HookReceiver(std::vector<int> statuses = {200}, std::optional<TlsFiles> tls = {});
  ~HookReceiver();
  HookReceiver(const HookReceiver&) = delete;
  HookReceiver& operator=(const HookReceiver&) = delete;

  int Port() const { return port_; }
  /// "http://127.0.0.1:PORT/hook" (https with TLS).
  std::string Url() const;
  /// Waits until at least n requests have come; false when the time ran out first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout);
  std::vector<HookRequest> Received() const;
  /// Connections accepted so far (TLS ones counted whether or not their handshake succeeded).
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

/// Makes a test CA and a server certificate for 127.0.0.1 and localhost signed by it with the
/// openssl program, in `dir`: ca.pem, server.pem, server.key. Gives the files or fails the test.
std::optional<TlsFiles> MakeTestCertificates(const std::string& dir, std::string* ca_file);

}  // namespace support
