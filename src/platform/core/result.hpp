#pragma once

#include <optional>
#include <string>
#include <utility>

namespace core {

/// What a failure means to code that reacts to it; the text says what happened to a reader.
enum class ErrorKind {
  kOther,             ///< Anything no caller tells apart.
  kClientGone,        ///< The peer closed or reset the connection ("broken pipe", "reset by peer").
  kConnectionBroken,  ///< Any other failure to write to the peer.
  kUnexpectedEof,     ///< Input ended before its syntax did.
  kTransactionAborted,  ///< The server rolled the whole transaction back (a deadlock, or a
                        ///< conflict with a replicated write): nothing of it was stored, and
                        ///< the same transaction may be issued again.
  kExitStatus,          ///< A child process ended with a non-zero exit status.
  kSignal,              ///< A child process was ended by a signal.
  kWaitFailed,          ///< Waiting for a child process failed: its end is unknown.
  kStartFailed,         ///< A child process could not be started (not found, chdir, fork/exec).
};

/// An expected failure as a text and a kind, or none. True when there is a failure.
class [[nodiscard]] Error {
 public:
  Error() = default;
  /// A failure with the given text (an empty text is still a failure).
  static Error Of(std::string text, ErrorKind kind = ErrorKind::kOther) {
    Error e;
    e.text_ = std::move(text);
    e.kind_ = kind;
    return e;
  }
  explicit operator bool() const { return text_.has_value(); }
  /// The failure's kind; kOther when there is no failure.
  ErrorKind Kind() const { return kind_; }
  /// The failure's text; empty when there is no failure.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  /// Joins a further failure after this one as "first; next", of the first one's kind.
  Error Join(const Error& next) const {
    if (!*this) return next;
    if (!next) return *this;
    return Of(*text_ + "; " + *next.text_, kind_);
  }

 private:
  std::optional<std::string> text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

/// A value or an expected failure (an Error unless the layer has a failure type of its own).
/// True when it holds a value.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : error_(std::move(error)) {}  // NOLINT
  /// A failure of the text and kind (for Result of an Error).
  static Result Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
    return Result(Error::Of(std::move(text), kind));
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  /// The failure; an empty (default) one when a value is held.
  const E& error() const { return error_; }

 private:
  std::optional<T> value_;
  E error_;
};

}  // namespace core
