#pragma once

#include <optional>
#include <string>
#include <utility>

namespace core {

/// An expected failure as a text, or none. True when there is a failure.
class Error {
 public:
  Error() = default;
  /// A failure with the given text (an empty text is still a failure).
  static Error Of(std::string text) {
    Error e;
    e.text_ = std::move(text);
    return e;
  }
  explicit operator bool() const { return text_.has_value(); }
  /// The failure's text; empty when there is no failure.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  /// Joins a further failure after this one as "first; next".
  Error Join(const Error& next) const {
    if (!*this) return next;
    if (!next) return *this;
    return Of(*text_ + "; " + *next.text_);
  }

 private:
  std::optional<std::string> text_;
};

/// A value or an expected failure. True when it holds a value.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  static Result Fail(std::string text) { return Result(Error::Of(std::move(text))); }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  /// The failure; an empty Error when a value is held.
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace core
