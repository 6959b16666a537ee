/*
 * Speaks HTTP/1.x over one blocking loopback socket, and also runs engines inside the test process
 * and captures their output. Received bytes gather in buffer_: Fill() extends it and the reading
 * methods consume it from the front, so bytes beyond one response stay for the next. Send() writes
 * a request and reads its answer, while SendRaw() and ReadResponse() do the two halves separately.
 * After eof_ is set only buffered bytes can still be read. StartServer() leaves an engine running
 * on a detached thread, and WebOutputCapture swaps the output hooks for its lifetime.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/text/ascii.hpp"
#include "platform/web/console.hpp"
#include "platform/web/engine.hpp"

namespace support {
namespace {

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::EqualsIgnoreCase(k, name)) return true;
  }
  return false;
}

}  // namespace

// Gives the first match when a header is repeated; Count() tells whether there are more.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t Response::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += text::EqualsIgnoreCase(k, name) ? 1 : 0;
  return n;
}

// The whole value must be `chunked`, in any letter case; a list such as `gzip, chunked` does not
// match.
bool Response::Chunked() const {
  auto te = Header("Transfer-Encoding");
  return te && text::EqualsIgnoreCase(*te, "chunked");
}

Client::Client(int port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno. The socket is closed by hand here since the
    // destructor does not run when the constructor throws.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  timeval tv{};
  // A recv that waits 30 seconds fails, so a silent server cannot hang a test; Fill() then reports
  // it in the same way as an end of stream.
  tv.tv_sec = 30;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close() harmless, as when the destructor follows an explicit call.
  fd_ = -1;
}

// Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
// end of stream.
void Client::Reset() {
  if (fd_ < 0) return;
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

// An empty Error means success. send may take only part of the bytes, so the loop drops what was
// taken and goes on. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the process.
core::Error Client::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return core::Error::Of("connection closed");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::Of(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Sends `filler` over and over until `limit` bytes are sent or the server reacts, and returns the
// number the kernel accepted. `filler` must not be empty, because its size is used as a divisor.
core::Result<std::size_t> Client::Flood(std::string_view filler, std::size_t limit) {
  if (fd_ < 0) return core::Error::Of("connection closed");
  // A small send queue, so that what counts as sent is close to what the server has taken.
  const int queue = 64 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
  std::size_t sent = 0;
  std::size_t at = 0;
  while (sent < limit) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return core::Error::Of("the server neither reads nor answers");
    // An answer, an end of stream or a reset: the server has given up on the request.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
    // Sends up to the end of the filler at most: with 10 bytes of filler, `at` 8 and 5 bytes left
    // to send, n is 2 and `at` then wraps to 0.
    std::size_t n = std::min(filler.size() - at, limit - sent);
    ssize_t put = ::send(fd_, filler.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A failed send, such as one after a reset, ends the flood but still returns the count so
      // far.
      break;
    }
    sent += static_cast<std::size_t>(put);
    at = (at + static_cast<std::size_t>(put)) % filler.size();
  }
  return sent;
}

// Makes the buffer hold at least `n` bytes in total, not `n` more; callers pass size() + 1 to ask
// for anything new. It may read beyond `n`, and on false the bytes already received stay in the
// buffer.
bool Client::Fill(std::size_t n) {
  while (buffer_.size() < n) {
    if (eof_ || fd_ < 0) return false;
    char chunk[16 * 1024];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative value an error or timeout; both set eof_, which is
    // never cleared.
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

core::Result<std::string> Client::ReadLine() {
  std::size_t searched = 0;
  for (;;) {
    std::size_t eol = buffer_.find("\r\n", searched);
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    // Steps back one byte so that a "\r" at the end of one read still pairs with a "\n" that
    // starts the next: with "abc\r" the search resumes at 3.
    searched = buffer_.empty() ? 0 : buffer_.size() - 1;
    if (!Fill(buffer_.size() + 1)) return core::Result<std::string>::Fail("connection closed");
  }
}

// Consumes exactly one response, except that a body without a length takes everything up to the
// close. `head_request` must be true for an answer to HEAD, whose Content-Length announces a body
// that is not sent.
core::Result<Response> Client::ReadResponse(bool head_request, bool keep_interim) {
  for (;;) {
    Response r;
    std::string raw;
    auto status_line = ReadLine();
    if (!status_line) return status_line.error();
    raw += *status_line + "\r\n";
    std::string_view sl = *status_line;
    // "HTTP/1.1 200" is 12 characters: the version starts at 5, the status at 9, and a reason, if
    // any, at 13.
    if (sl.substr(0, 5) != "HTTP/" || sl.size() < 12) {
      return core::Result<Response>::Fail("malformed status line: " + *status_line);
    }
    // Versions are kept as 10 or 11, and anything other than 1.0 counts as 11.
    r.version = sl.substr(5, 3) == "1.0" ? 10 : 11;
    r.status = std::atoi(std::string(sl.substr(9, 3)).c_str());
    r.reason = sl.size() > 13 ? std::string(sl.substr(13)) : "";
    for (;;) {
      auto line = ReadLine();
      if (!line) return line.error();
      raw += *line + "\r\n";
      if (line->empty()) break;
      std::size_t colon = line->find(':');
      if (colon == std::string::npos) {
        return core::Result<Response>::Fail("malformed header line: " + *line);
      }
      r.headers.emplace_back(
          line->substr(0, colon),
          std::string(text::TrimBlanks(std::string_view(*line).substr(colon + 1))));
    }
    if (r.status >= 100 && r.status < 200) {  // interim answer, e.g. 100 Continue
      // Starting the loop again makes a new Response and `raw`, so interim headers do not mix with
      // those of the final answer.
      if (!keep_interim) continue;
      r.raw = std::move(raw);
      return r;
    }

    bool no_body = head_request || r.status == 204 || r.status == 304;
    if (no_body) {
      r.raw = std::move(raw);
      return r;
    }
    // Chunked framing is tested first, so a Content-Length sent beside it is ignored.
    if (r.Chunked()) {
      for (;;) {
        auto size_line = ReadLine();
        if (!size_line) return size_line.error();
        raw += *size_line + "\r\n";
        // The size is hexadecimal and parsing stops at the first other character, so `1a;x=y`
        // gives 26 and the extension is skipped.
        std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          // Trailers, then the empty line.
          for (;;) {
            auto trailer = ReadLine();
            if (!trailer) return trailer.error();
            raw += *trailer + "\r\n";
            if (trailer->empty()) break;
          }
          break;
        }
        // The two extra bytes are the line end after the data: for a chunk of 5, Fill(7) is
        // needed, the body gets 5 bytes and `raw` gets all 7.
        if (!Fill(size + 2)) return core::Result<Response>::Fail("connection closed in chunk");
        r.body.append(buffer_, 0, size);
        raw.append(buffer_, 0, size + 2);
        buffer_.erase(0, size + 2);
      }
    } else if (auto length = r.Header("Content-Length")) {
      std::size_t size = std::stoul(*length);
      if (!Fill(size)) return core::Result<Response>::Fail("connection closed in body");
      r.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      raw += r.body;
    } else {
      // No length: the body runs to the end of the connection.
      while (Fill(buffer_.size() + 1)) {
      }
      r.body = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      buffer_.clear();
      raw += r.body;
    }
    r.raw = std::move(raw);
    return r;
  }
}

core::Result<std::string> Client::ReadToClose() {
  while (Fill(buffer_.size() + 1)) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// Buffered bytes count as not closed. Otherwise this blocks in Fill(), and any byte that arrives
// stays buffered for the next read.
bool Client::ServerClosed() { return buffer_.empty() && !Fill(1); }

core::Result<Response> Client::Send(const Request& request) {
  std::string out = request.method + " " + request.target +
                    (request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  // Host and the length are added only when the caller gave none, so a test can send its own
  // values, even wrong ones.
  if (!HasHeader(request.headers, "Host"))
    out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!request.body.empty() && !HasHeader(request.headers, "Content-Length") &&
      !HasHeader(request.headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : request.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += request.body;
  if (auto err = SendRaw(out)) return err;
  return ReadResponse(request.method == "HEAD");
}

core::Result<Response> Client::Get(std::string target, Headers headers) {
  Request request;
  request.target = std::move(target);
  request.headers = std::move(headers);
  return Send(request);
}

core::Result<Response> Client::Post(std::string target, std::string body, std::string content_type,
                                    Headers headers) {
  Request request;
  request.method = "POST";
  request.target = std::move(target);
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  for (auto& h : headers) request.headers.push_back(std::move(h));
  // Send() adds a length only for a body that is not empty, so the zero is stated here.
  if (request.body.empty()) request.headers.emplace_back("Content-Length", "0");
  return Send(request);
}

core::Result<Response> Fetch(int port, const Request& request) {
  Client client(port);
  return client.Send(request);
}

int StartServer(std::unique_ptr<web::Engine> engine) {
  // Serving threads outlive any scope; the engines stay reachable until the process ends.
  static std::mutex mutex;
  // Allocated and never deleted, so no destructor runs on it at exit while detached threads are
  // still serving.
  static auto* engines = new std::vector<web::Engine*>();
  // Listening comes before the thread starts, so the chosen port is known on return and a failure
  // can be thrown to the caller.
  auto port = engine->Listen("127.0.0.1:0");
  if (!port) throw std::runtime_error(port.error().Text());
  web::Engine* raw = engine.release();
  {
    std::lock_guard lock(mutex);
    engines->push_back(raw);
  }
  std::thread([raw] { (void)raw->Serve(); }).detach();
  return *port;
}

// Shared by the capture object and its hooks; the mutex is needed because serving threads may
// write while a test reads.
struct WebOutputCapture::State {
  mutable std::mutex mutex;
  std::string out;
  std::string err;
};

WebOutputCapture::WebOutputCapture(bool capture_stderr)
    : state_(std::make_shared<State>()), capture_stderr_(capture_stderr) {
  // The hooks copy this local pointer instead of capturing `this`, so the state outlives the
  // capture object if a hook is still running.
  auto state = state_;
  previous_out_ = web::SetOutputForTest([state](std::string_view bytes) {
    std::lock_guard lock(state->mutex);
    state->out.append(bytes);
  });
  if (capture_stderr_) {
    previous_err_ = web::SetErrorOutputForTest([state](std::string_view bytes) {
      std::lock_guard lock(state->mutex);
      state->err.append(bytes);
    });
  }
}

// Puts back the hooks found at construction, so nested captures must end in reverse order. The
// error hook is restored only if it was replaced.
WebOutputCapture::~WebOutputCapture() {
  web::SetOutputForTest(std::move(previous_out_));
  if (capture_stderr_) web::SetErrorOutputForTest(std::move(previous_err_));
}

std::string WebOutputCapture::Out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string WebOutputCapture::Err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> WebOutputCapture::OutLines() const {
  std::string text = Out();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(start, eol - start));
    start = eol + 1;
  }
  return lines;
}

void WebOutputCapture::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->out.clear();
  state_->err.clear();
}

}  // namespace support
