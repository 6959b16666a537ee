#pragma once

// The connection side of one request: the parsed request head, the body stream and the answer
// framing. Internal to the web library; handlers see it through Context.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/web/detail/budget.hpp"
#include "platform/web/detail/stream.hpp"
#include "platform/web/limits.hpp"

namespace web::detail {

/// Bytes of answer body collected before the head is sent.
inline constexpr std::size_t kAnswerBuffer = 2048;
// The most bytes a connection holds ahead of the parser is a head at its limit (Limits) and one
// read more. Body bytes pass through as they are parsed, but a chunk-size line, chunk extension
// or trailer must fit whole, so one that never ends fails the request instead of growing the
// buffer.

/// Reads a request head into plain strings (the stock field container caps a field at 64 KiB,
/// below the 1 MiB head limit) and hands body bytes to the buffer set before each read.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  /// Where the next body bytes go, and how many fit.
  char* out = nullptr;
  std::size_t room = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view target_str,
                       int version_number, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
};

/// The decoded path and raw query of a request target.
struct ParsedTarget {
  std::string path;
  std::string raw_query;
};
/// Splits an origin-form ("/a?b") or absolute-form target; fails on a bad "%" escape in the
/// path or a target of neither form ("*" stands as the path "*").
core::Result<ParsedTarget> ParseTarget(std::string_view target);

/// One request on a connection and the answer to it.
class Exchange {
 public:
  /// Over a request whose head `parser` has read from `stream`; `buffer` holds bytes read past
  /// the head (bounded by the connection). `connection` names the connection in write
  /// failures ("local->remote"). Form bodies are counted against `budget`; `continue_sent`:
  /// the connection already answered the client's "Expect: 100-continue".
  Exchange(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
           ParsedTarget target, std::string peer_ip, std::string connection, Budget& budget,
           bool continue_sent);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Request.
  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  std::string_view Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  std::string_view Proto() const { return version_ >= 11 ? "HTTP/1.1" : "HTTP/1.0"; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  std::optional<std::string_view> Header(std::string_view name) const;
  const std::string& PeerIP() const { return peer_ip_; }
  /// Reads up to n body bytes; 0 at the end. Sends "100 Continue" first when the client asked.
  core::Result<std::size_t> ReadBody(char* buf, std::size_t n);
  /// ReadBody for bytes kept in memory (a form): beyond kFreeBufferBytes they are counted
  /// against the budget, and a read waits while it has no room (fails after the body stall).
  core::Result<std::size_t> ReadKeptBody(char* buf, std::size_t n);
  /// The body's first `n` bytes (fewer when the body is shorter) without taking them, read
  /// first when they have not arrived; nullopt for a chunked body or once body bytes were taken.
  /// `whole` is set when they are the whole body.
  std::optional<std::string_view> BodyStart(std::size_t n, bool& whole);
  /// The body will not be read: no drain after the answer, which closes the connection.
  void LeaveBodyUnread() { leave_body_ = true; }

  // Answer.
  void SetStatus(int code);
  int Status() const { return status_; }
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> ResponseHeader(std::string_view name) const;
  /// `last`: the handler writes nothing after these bytes (later writes are dropped), so when
  /// they go out at once as a chunk the end of the chunked answer goes with them.
  void Write(std::string_view bytes, bool last = false);
  void MarkWritten() {
    if (phase_ == Phase::kUnwritten) phase_ = Phase::kWritten;
  }
  bool Written() const { return phase_ != Phase::kUnwritten; }

  /// Ends the exchange: drains the unread body, sends what is left of the answer. Never throws.
  void Finish();
  /// True when the connection must close after this exchange.
  bool CloseAfter() const { return close_after_; }
  /// Work to run once the exchange is over (Context::AfterAnswer), in the order given.
  void AfterAnswer(std::function<void()> work) { after_answer_.push_back(std::move(work)); }
  std::vector<std::function<void()>> TakeAfterAnswer() { return std::move(after_answer_); }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  // How far the answer has got; each phase only ever moves to a later one.
  enum class Phase {
    kUnwritten,  // nothing written: the chain may still answer (not found, fault trap)
    kWritten,    // written or marked written; the head is not fixed yet
    kCommitted,  // framing and head fixed (the head goes out with the next Send)
    kEnded,      // a chunked answer's last chunk is out
    kBroken,     // a write failed: nothing more goes out
  };
  bool Committed() const { return phase_ >= Phase::kCommitted; }

  // Fixes framing and builds the head, which goes out with the next Send.
  void Commit(bool final);
  // Sends the pending head (if any) and body bytes framed as decided, and with `end` the end of
  // a chunked answer in the same write; throws WriteError.
  void Send(std::string_view body, bool end = false);
  // Of `n` body bytes, how many may still go out: bytes past a declared length would corrupt the
  // next answer on this connection.
  std::size_t BodyRoom(std::size_t n) const;
  // The line that opens a chunk of `n` bytes.
  static std::string ChunkHead(std::size_t n);
  [[noreturn]] void Fail(const boost::system::error_code& ec);
  // Sends "100 Continue" when the client waits for it; false (the body failed) when that fails.
  bool SendContinue();
  // The most form bytes read at once, so that the budget is taken in small steps.
  static constexpr std::size_t kKeptStep = 16 * 1024;
  void Drain();
  bool BodyAllowed() const;

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::string peer_ip_;
  std::string connection_;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool leave_body_ = false;
  bool body_taken_ = false;
  std::string continue_error_;
  Budget& budget_;
  std::size_t kept_ = 0;     // form bytes read
  std::size_t charged_ = 0;  // of them, counted against the budget

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> out_headers_;
  std::string buf_;
  std::size_t body_bytes_ = 0;
  std::size_t sent_body_ = 0;
  std::string pending_head_;
  std::optional<std::size_t> declared_length_;
  Phase phase_ = Phase::kUnwritten;
  bool last_written_ = false;  // the handler's writes are over
  std::string broken_text_;
  core::ErrorKind broken_kind_ = core::ErrorKind::kConnectionBroken;
  bool close_after_ = false;
  Framing framing_ = Framing::kNone;
  std::vector<std::function<void()>> after_answer_;
};

/// An endpoint as "1.2.3.4:80" or "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);
/// The standard reason phrase of a status code ("status code N" when unknown).
std::string ReasonPhrase(int code);
}  // namespace web::detail
