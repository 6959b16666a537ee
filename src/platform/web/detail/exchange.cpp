/*
 * Takes one request from its parsed head to the end of its answer, and settles whether the
 * connection can carry another. The parser's callbacks copy the head into strings, which the
 * exchange takes over; body reads then go on through the same parser and buffer. Answer bytes
 * collect in `buf_` until they overflow it or Finish is called; then Commit fixes status, headers
 * and framing, and Send writes. Finish has to come last: the destructor sends nothing, so a short
 * answer would stay in the buffer. `phase_` gates what may still be written, and any step that
 * leaves the stream unusable sets `close_after_`.
 */
#include "platform/web/detail/exchange.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/text/ascii.hpp"
#include "platform/web/form.hpp"
#include "platform/web/http_date.hpp"
#include "platform/web/write_error.hpp"

namespace web::detail {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Matches whole list items, without regard to case or surrounding blanks: "keep-alive, Close" has
// the token "close", while "closed" has not. An empty list has none.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = text::TrimBlanks(list.substr(0, comma));
    if (text::EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  auto addr = endpoint.address();
  std::string host = addr.to_string();
  // An IPv6 address has colons of its own, so the brackets keep the port apart from it.
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string ReasonPhrase(int code) {
  auto reason = http::obsolete_reason(static_cast<http::status>(code));
  // Beast's marker for a code it does not know must not end up in a status line.
  if (reason == "<unknown-status>") return "status code " + std::to_string(code);
  return std::string(reason);
}

// The views are only good during the callback, so the texts are copied.
void RequestParser::on_request_impl(boost::beast::http::verb, string_view method_str,
                                    string_view target_str, int version_number, error_code&) {
  method.assign(method_str.data(), method_str.size());
  target.assign(target_str.data(), target_str.size());
  version = version_number;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  fields.emplace_back(std::string(name.data(), name.size()),
                      std::string(value.data(), value.size()));
}

// Copies what fits and reports just that much as consumed, so the parser keeps the rest for a
// later read. With room for 4 and 10 bytes at hand, 4 are copied and 6 stay. Once the room is used
// up, need_buffer stops the parser; ReadBody takes that as a full buffer, not as a failure.
std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (room == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(room, body.size());
  std::memcpy(out, body.data(), n);
  out += n;
  room -= n;
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

core::Result<ParsedTarget> ParseTarget(std::string_view target) {
  if (target == "*") return ParsedTarget{"*", ""};
  std::string_view t = target;
  if (t.empty()) return core::Error::Of("empty request target");
  if (t.front() != '/') {
    std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return core::Error::Of("invalid request target: " + std::string(target));
    }
    std::size_t start = t.find_first_of("/?", scheme + 3);
    t = start == std::string_view::npos ? std::string_view() : t.substr(start);
  }
  std::size_t q = t.find('?');
  auto path = PathUnescape(t.substr(0, q));
  if (!path) return core::Error::Of("invalid URL escape in " + std::string(target));
  ParsedTarget parsed;
  parsed.path = path->empty() ? "/" : std::move(*path);
  // Only the first "?" splits; later ones belong to the query, which stays escaped.
  if (q != std::string_view::npos) parsed.raw_query = std::string(t.substr(q + 1));
  return parsed;
}

Exchange::Exchange(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                   ParsedTarget target, std::string peer_ip, std::string connection,
                   Budget& budget, bool continue_sent)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      peer_ip_(std::move(peer_ip)),
      connection_(std::move(connection)),
      continue_sent_(continue_sent),
      budget_(budget) {
  method_ = parser_.method;
  target_ = parser_.target;
  path_ = std::move(target.path);
  raw_query_ = std::move(target.raw_query);
  // Two versions are told apart from here on: anything below 1.1 is handled as 1.0, anything above
  // as 1.1.
  version_ = parser_.version >= 11 ? 11 : 10;
  // The parser is done with the head: its fields move, they are not copied.
  headers_ = std::move(parser_.fields);
  // Header looks in `headers_`, so this has to follow the move above.
  auto expect = Header("Expect");
  expect_continue_ = version_ >= 11 && expect && text::EqualsIgnoreCase(*expect, "100-continue");
  // This is the client's wish. Later steps may only turn it to true, never back.
  close_after_ = !parser_.keep_alive();
}

std::optional<std::string_view> Exchange::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Kept form bytes stay counted for as long as the exchange lives, not just while they are read.
Exchange::~Exchange() { budget_.Give(charged_); }

core::Result<std::size_t> Exchange::ReadKeptBody(char* buf, std::size_t n) {
  n = std::min(n, kKeptStep);
  // Room for the whole read is taken first; what the read did not fill is given back.
  std::size_t taken = 0;
  if (kept_ + n > kFreeBufferBytes && !parser_.is_done()) {
    // Only the part above the free allowance is taken. With 4 KiB of allowance left and a 16 KiB
    // read, 12 KiB are taken; if 6 KiB arrive, the charge is 2 KiB and 10 KiB go back. Once the
    // allowance is used up, the whole read is taken.
    taken = kept_ + n - std::max(kFreeBufferBytes, kept_);
    // Each wait is short; all of them together may take as long as a stalled body may.
    const auto give_up = std::chrono::steady_clock::now() + stream_.ReadStall();
    while (!budget_.Take(taken)) {
      if (std::chrono::steady_clock::now() >= give_up) {
        body_failed_ = true;
        close_after_ = true;
        return core::Error::Of("request bytes over the server's budget");
      }
      stream_.Pause(std::chrono::milliseconds(5));
    }
  }
  auto got = ReadBody(buf, n);
  // A failed read keeps nothing, so all that was taken for it is returned.
  const std::size_t kept = got ? *got : 0;
  const std::size_t charge = kept_ + kept > kFreeBufferBytes
                                 ? kept_ + kept - std::max(kFreeBufferBytes, kept_)
                                 : 0;
  budget_.Give(taken - std::min(taken, charge));
  charged_ += std::min(taken, charge);
  kept_ += kept;
  return got;
}

// True also when there is nothing to send. After Commit the interim line is no longer allowed,
// since the final head is already fixed.
bool Exchange::SendContinue() {
  if (!expect_continue_ || continue_sent_ || Committed()) return true;
  // Set before the write, so that a failed attempt is not repeated.
  continue_sent_ = true;
  boost::system::error_code ec;
  // The string_view leaves out the literal's closing zero byte, which a buffer over the array
  // would send.
  const asio::const_buffer line = asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  stream_.WriteAll(&line, 1, ec);
  if (!ec) return true;
  body_failed_ = true;
  close_after_ = true;
  continue_error_ = text::ToLower(ec.message());
  return false;
}

// Peeks by filling `buffer_` without running the parser, so a later ReadBody still delivers the
// same bytes. Once ReadBody has run, the front of the buffer need not be the body's start, hence
// the `body_taken_` check.
std::optional<std::string_view> Exchange::BodyStart(std::size_t n, bool& whole) {
  whole = false;
  const auto length = parser_.content_length();
  if (body_taken_ || parser_.chunked() || !length || body_failed_) return std::nullopt;
  // For n = 512, a body of 100 bytes gives 100 and `whole`; one of 4000 gives 512 and not `whole`.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, n));
  if (buffer_.size() < want) {
    if (!SendContinue()) return std::nullopt;
    BeastReader reader(stream_);
    while (buffer_.size() < want) {
      boost::system::error_code ec;
      // prepare throws when asked to go past max_size, so the request is capped and a full buffer
      // gives up instead.
      const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), want - buffer_.size());
      if (room == 0) return std::nullopt;
      auto space = buffer_.prepare(room);
      const std::size_t got = stream_.ReadSome(space.data(), space.size(), ec);
      // Committed before the error is looked at, so bytes that came with it are not lost from the
      // buffer.
      buffer_.commit(got);
      if (ec) {
        body_failed_ = true;
        close_after_ = true;
        return std::nullopt;
      }
    }
  }
  whole = want == *length;
  return std::string_view(static_cast<const char*>(buffer_.data().data()), want);
}

core::Result<std::size_t> Exchange::ReadBody(char* buf, std::size_t n) {
  if (parser_.is_done() || n == 0) return std::size_t{0};
  if (body_failed_) return core::Error::Of("request body already failed");
  body_taken_ = true;
  if (!SendContinue()) return core::Error::Of(continue_error_);
  // One parser step may consume only a chunk-size line and yield no body bytes. Returning 0 then
  // would look like the end of the body, so the loop goes on until there are bytes, the message is
  // done or the read fails.
  for (;;) {
    parser_.out = buf;
    parser_.room = n;
    boost::system::error_code ec;
    BeastReader reader(stream_);
    http::read_some(reader, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = n - parser_.room;
    // The caller's buffer may be gone by the next parser call, so the parser must not keep a
    // pointer to it.
    parser_.out = nullptr;
    parser_.room = 0;
    if (ec) {
      body_failed_ = true;
      close_after_ = true;
      if (ec == http::error::partial_message) return core::Error::Of("unexpected EOF");
      if (ec == http::error::buffer_overflow) {
        return core::Error::Of("chunk line or trailer too long");
      }
      return core::Error::Of(text::ToLower(ec.message()));
    }
    if (got > 0) return got;
    if (parser_.is_done()) return std::size_t{0};
  }
}

void Exchange::SetStatus(int code) { status_ = code; }

// Replaces a header whatever its case and takes the new spelling, so a name occurs at most once.
// Commit copies the headers into the head; a change after that does not reach the client.
void Exchange::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : out_headers_) {
    if (text::EqualsIgnoreCase(key, name)) {
      key = std::string(name);
      existing = std::string(value);
      return;
    }
  }
  out_headers_.emplace_back(std::string(name), std::string(value));
}

// The view points into `out_headers_`, so a later SetHeader can invalidate it.
std::optional<std::string_view> Exchange::ResponseHeader(std::string_view name) const {
  for (const auto& [key, value] : out_headers_) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// These statuses carry no body by the protocol: Write drops the bytes, and Commit announces no
// framing.
bool Exchange::BodyAllowed() const {
  return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
}

// Even an empty write counts as an answer, so the phase moves first. A write after a failure
// throws that failure again, unless it has no bytes to send.
void Exchange::Write(std::string_view bytes, bool last) {
  MarkWritten();
  if (last_written_) return;
  last_written_ = last;
  if (!BodyAllowed() || bytes.empty()) return;
  if (phase_ == Phase::kBroken) throw WriteError(broken_text_, broken_kind_);
  // Counted for HEAD too, where it can still supply the Content-Length.
  body_bytes_ += bytes.size();
  // A buffered writer of kAnswerBuffer bytes: a write that does not fit flushes the buffer
  // (the head goes with the first flush); a large write into an empty buffer goes straight out.
  while (bytes.size() > kAnswerBuffer - buf_.size()) {
    // With 100 bytes buffered and 5000 written, 1948 fill the buffer and go out with the head; the
    // other 3052 then meet an empty buffer and are sent directly. Exactly 2048 bytes into an empty
    // buffer fit and wait.
    if (buf_.empty()) {
      if (!Committed()) Commit(false);
      Send(bytes, last);
      return;
    }
    std::size_t take = kAnswerBuffer - buf_.size();
    buf_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (!Committed()) Commit(false);
    std::string out;
    // Emptied before Send, which may throw, so that Finish cannot send these bytes twice.
    out.swap(buf_);
    Send(out);
  }
  buf_.append(bytes);
}

// `final` means the whole body has been written, so its length is known. Without a declared
// length, a finished 300-byte answer gets "Content-Length: 300", while one still being written is
// chunked on HTTP/1.1.
void Exchange::Commit(bool final) {
  phase_ = Phase::kCommitted;
  bool is_head = method_ == "HEAD";
  std::string head;
  head.reserve(256);
  head.append(Proto()).append(" ").append(std::to_string(status_)).append(" ");
  head.append(ReasonPhrase(status_)).append("\r\n");

  if (auto cl = ResponseHeader("Content-Length")) {
    std::size_t value = 0;
    auto [end, err] = std::from_chars(cl->data(), cl->data() + cl->size(), value);
    if (err == std::errc() && end == cl->data() + cl->size()) declared_length_ = value;
  }
  auto connection = ResponseHeader("Connection");
  if (connection && HasToken(*connection, "close")) close_after_ = true;

  std::string extra;
  if (!ResponseHeader("Date")) extra.append("Date: ").append(HttpDateNow()).append("\r\n");
  if (!BodyAllowed()) {
    framing_ = Framing::kNone;
  } else if (declared_length_) {
    framing_ = Framing::kLength;
  } else if (final) {
    framing_ = Framing::kLength;
    // A HEAD answer for which nothing was written gives no length, rather than claiming that the
    // body has 0 bytes.
    if (!is_head || body_bytes_ > 0) {
      extra.append("Content-Length: ").append(std::to_string(body_bytes_)).append("\r\n");
    }
  } else if (is_head) {
    framing_ = Framing::kNone;
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
    extra.append("Transfer-Encoding: chunked\r\n");
  } else {
    // HTTP/1.0 has no chunking: the end of the answer is the end of the connection.
    framing_ = Framing::kUntilClose;
    close_after_ = true;
  }
  // A client that waits for "100 Continue" before sending its body never gets the chance.
  if (expect_continue_ && !continue_sent_ && !parser_.is_done()) close_after_ = true;
  // Only a departure from the version's default is stated: HTTP/1.1 stays open and HTTP/1.0 closes
  // unless told otherwise. It comes after every step here that can set `close_after_`, and a
  // Connection header from the handler stands as it is.
  if (!connection) {
    if (close_after_ && version_ >= 11) {
      extra.append("Connection: close\r\n");
    } else if (!close_after_ && version_ < 11) {
      extra.append("Connection: keep-alive\r\n");
    }
  }
  for (const auto& [key, value] : out_headers_) {
    head.append(key).append(": ").append(value).append("\r\n");
  }
  head.append(extra).append("\r\n");
  pending_head_ = std::move(head);
}

void Exchange::Send(std::string_view body, bool end) {
  std::string_view pending = pending_head_;
  bool send_body = method_ != "HEAD" && framing_ != Framing::kNone && !body.empty();
  if (send_body) {
    body = body.substr(0, BodyRoom(body.size()));
    send_body = !body.empty();
  }
  // Outlives the block that fills it, because `parts` only points to its bytes until the write is
  // done.
  std::string chunk_head;
  // Five at most: head, chunk-size line, body, the chunk's line end and the last chunk.
  std::array<asio::const_buffer, 5> parts;
  std::size_t count = 0;
  if (!pending.empty()) parts[count++] = asio::buffer(pending.data(), pending.size());
  if (send_body) {
    if (framing_ == Framing::kChunked) {
      chunk_head = ChunkHead(body.size());
      parts[count++] = asio::buffer(chunk_head);
    }
    parts[count++] = asio::buffer(body.data(), body.size());
    if (framing_ == Framing::kChunked) parts[count++] = asio::buffer("\r\n", 2);
    sent_body_ += body.size();
  }
  // One write, so the answer's end is not a segment (and a wake-up of the client) of its own.
  if (end && framing_ == Framing::kChunked) {
    parts[count++] = asio::buffer("0\r\n\r\n", 5);
    phase_ = Phase::kEnded;
  }
  // Nothing to write, such as body bytes of a HEAD answer whose head is already out.
  if (count == 0) return;
  boost::system::error_code ec;
  stream_.WriteAll(parts.data(), count, ec);
  pending_head_.clear();
  if (ec) Fail(ec);
}

std::size_t Exchange::BodyRoom(std::size_t n) const {
  if (!declared_length_) return n;
  // With 10 bytes declared and 8 sent, a write of 5 is cut to 2. The comparison keeps the unsigned
  // difference from wrapping.
  const std::size_t room = *declared_length_ > sent_body_ ? *declared_length_ - sent_body_ : 0;
  return std::min(n, room);
}

// The size is in hexadecimal: 2048 bytes open with "800".
std::string Exchange::ChunkHead(std::size_t n) {
  char hex[32];
  auto [end, err] = std::to_chars(hex, hex + sizeof hex, n, 16);
  (void)err;
  return std::string(hex, end) + "\r\n";
}

// Text and kind are kept so that later writes throw the same failure. The phase is set before the
// throw, so Finish knows not to send more.
void Exchange::Fail(const boost::system::error_code& ec) {
  phase_ = Phase::kBroken;
  close_after_ = true;
  broken_text_ = "write tcp " + connection_ + ": write: " + text::ToLower(ec.message());
  const bool gone = ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
  broken_kind_ = gone ? core::ErrorKind::kClientGone : core::ErrorKind::kConnectionBroken;
  throw WriteError(broken_text_, broken_kind_);
}

// Body bytes left on the connection would be parsed as the next request's head, so they are read
// away or the connection closes. A client still waiting for "100 Continue" is not invited to send
// a body nobody wants, which ReadBody would do.
void Exchange::Drain() {
  if (parser_.is_done()) return;
  if (body_failed_ || leave_body_ || (expect_continue_ && !continue_sent_)) {
    close_after_ = true;
    return;
  }
  char scratch[16 * 1024];
  for (;;) {
    auto got = ReadBody(scratch, sizeof scratch);
    if (!got) {
      close_after_ = true;
      return;
    }
    if (*got == 0) return;
  }
}

void Exchange::Finish() {
  try {
    if (phase_ != Phase::kBroken) {
      // An answer that leaves the body unread says that the connection closes.
      if (leave_body_ && !parser_.is_done()) close_after_ = true;
      // Runs before Commit, so that a drain that fails can still put "Connection: close" into the
      // head.
      Drain();
      if (!Committed()) Commit(true);
      std::string out;
      out.swap(buf_);
      // What is left, with a chunked answer's end unless a last write already sent it.
      if (phase_ != Phase::kEnded) Send(out, true);
      // With 100 bytes declared and 60 sent, the client would take the next answer's first 40
      // bytes for the rest of this one; closing ends it instead.
      if (declared_length_ && method_ != "HEAD" && framing_ == Framing::kLength &&
          sent_body_ < *declared_length_) {
        close_after_ = true;
      }
    }
  } catch (const WriteError&) {
    // The client is gone; nothing more can be told to it.
  }
  if (phase_ == Phase::kBroken) close_after_ = true;
}

}  // namespace web::detail
