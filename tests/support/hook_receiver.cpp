/*
 * Runs a small HTTP or HTTPS server on loopback for tests and makes the certificates it can use.
 * One thread accepts connections and starts a worker per connection, which reads a single request,
 * records it, and answers with a scripted status or holds the connection open. Workers and the
 * test's own calls share the recorded requests under one mutex, and a condition variable signals
 * new requests and shutdown. The destructor sets the stop flag before it joins the threads.
 */
#include "tests/support/hook_receiver.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace support {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The lookup is exact and the stored keys are lower case, so "X-Monkey-Event" finds nothing where
// "x-monkey-event" does. An absent header and an empty one look the same.
std::string HookRequest::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// `statuses` and `tls` are set before the accept thread starts and only read afterwards, so they
// need no lock; `mu` guards the request list, the counter, the stop flag and the socket and worker
// lists while threads run.
struct HookReceiver::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<net::ssl::context> tls;
  std::vector<int> statuses;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<HookRequest> received;
  std::size_t connections = 0;
  bool stopping = false;
  std::thread acceptor_thread;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<tcp::socket>> open;

  // Indexes the script by the requests recorded so far, so it must run before the current one is
  // pushed. With {500, 500, 200}, sizes 0, 1 and 2 give 500, 500 and 200, and size 3 is capped at
  // index 2, again 200. `statuses` must not be empty, or the subtraction wraps.
  int NextStatus() {
    std::lock_guard lock(mu);
    const std::size_t i = std::min(received.size(), statuses.size() - 1);
    return statuses[i];
  }

  template <class Stream>
  void Serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    // A connection that ends or sends a malformed request before a full read leaves no record,
    // though it was already counted.
    if (ec) return;
    HookRequest got;
    got.method = std::string(req.method_string());
    got.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A repeated header keeps only its last value.
      got.headers[name] = std::string(field.value());
    }
    got.body = req.body();
    got.at = std::chrono::steady_clock::now();
    if (statuses.empty()) {
      {
        // The inner scope releases the mutex before the wait below locks it again; `std::mutex` is
        // not recursive.
        std::lock_guard lock(mu);
        received.push_back(std::move(got));
      }
      changed.notify_all();
      std::unique_lock lock(mu);
      changed.wait(lock, [this] { return stopping; });
      return;
    }
    const int status = NextStatus();
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is written, so a client that has its response can already find
      // the request in Received().
      received.push_back(std::move(got));
    }
    changed.notify_all();
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    res.body() = "ok";
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void Handle(std::shared_ptr<tcp::socket> socket) {
    if (tls) {
      // The TLS stream only refers to the socket; the shared pointer held by this call keeps it
      // alive.
      beast::ssl_stream<tcp::socket&> stream(*socket, *tls);
      beast::error_code ec;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (!ec) Serve(stream);
    } else {
      Serve(*socket);
    }
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

HookReceiver::HookReceiver(std::vector<int> statuses, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->statuses = std::move(statuses);
  if (tls) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_chain);
    impl_->tls->use_private_key_file(tls->private_key, net::ssl::context::pem);
  }
  // Port 0 lets the system choose. The socket listens before the constructor returns, so a client
  // may connect at once, even before the first accept.
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->ioc);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      // Locked only after the blocking accept returns. Checking `stopping` and adding the worker
      // under one lock means no worker is added once the destructor has set the flag.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      ++impl->connections;
      impl->open.push_back(socket);
      impl->workers.emplace_back([impl, socket] { impl->Handle(socket); });
    }
  });
}

HookReceiver::~HookReceiver() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& s : impl_->open) s->close(ignored);
  }
  impl_->changed.notify_all();
  // A blocked accept is woken by a connection of our own.
  try {
    net::io_context ioc;
    tcp::socket poke(ioc);
    beast::error_code ignored;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
                 ignored);
  } catch (...) {
  }
  // The accept thread is joined first because it alone appends to `workers`; after that the list
  // can be walked without the lock. The mutex must be free here, as the ending threads still take
  // it.
  impl_->acceptor_thread.join();
  for (auto& w : impl_->workers) w.join();
}

std::string HookReceiver::Url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         "/hook";
}

// `n` counts from construction, not from the last call, so requests that came earlier satisfy the
// wait at once.
bool HookReceiver::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

std::vector<HookRequest> HookReceiver::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t HookReceiver::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

namespace {

// Quoting keeps an argument with spaces, such as "/CN=monkey test CA", in one piece. Only a normal
// exit with status 0 counts as success.
bool Run(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += "'" + a + "' ";
  line += ">/dev/null 2>&1";
  const int rc = std::system(line.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

std::optional<TlsFiles> MakeTestCertificates(const std::string& dir, std::string* ca_file) {
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/server.key",
                    csr = dir + "/server.csr", cert = dir + "/server.pem", ext = dir + "/san.cnf";
  // The temporary stream closes at the end of this statement, so the extension file is on disk
  // before openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  const bool made =
      Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
           ca, "-days", "2", "-subj", "/CN=monkey test CA"}) &&
      Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
           "/CN=127.0.0.1"}) &&
      Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
           "-out", cert, "-days", "2", "-extfile", ext});
  // The steps stop at the first failure, and `ca_file` is then left untouched.
  if (!made) return std::nullopt;
  if (ca_file != nullptr) *ca_file = ca;
  return TlsFiles{cert, key};
}

}  // namespace support
