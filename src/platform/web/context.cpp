#include "platform/web/context.hpp"

#include <arpa/inet.h>

#include "platform/text/ascii.hpp"
#include "platform/web/detail/exchange.hpp"
#include "platform/web/mode.hpp"
#include "platform/web/screen.hpp"

namespace web {
namespace {

// A forwarding header names the client first and each proxy after it; every peer is trusted,
// so the first entry counts when all entries are addresses.
std::optional<std::string> ForwardedClient(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::string_view rest = *header;
  std::string_view first;
  bool is_first = true;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = text::TrimBlanks(rest.substr(0, comma));
    // One bad entry rejects the whole header, even when the first is valid. A trailing comma does
    // so too, as it leaves an empty last item.
    if (!IsIP(item)) return std::nullopt;
    if (is_first) first = item;
    is_first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::string(first);
}

}  // namespace

bool IsIP(std::string_view text) {
  // The limit bounds the copy below; the longest textual IPv6 address has 45 characters.
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (s.find(':') != std::string::npos) return inet_pton(AF_INET6, s.c_str(), buf) == 1;
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

Context::Context(detail::Exchange& exchange) : ex_(exchange) {}

std::string_view Context::Method() const { return ex_.Method(); }
std::string_view Context::Path() const { return ex_.Path(); }
std::string_view Context::RawQuery() const { return ex_.RawQuery(); }
std::string_view Context::Target() const { return ex_.Target(); }
std::string_view Context::Proto() const { return ex_.Proto(); }
const std::vector<std::pair<std::string, std::string>>& Context::Headers() const {
  return ex_.Headers();
}
std::optional<std::string_view> Context::Header(std::string_view name) const {
  return ex_.Header(name);
}

std::optional<std::string> Context::Query(std::string_view key) {
  // The optional tells "not parsed yet" from "parsed and empty", so an empty query is not parsed
  // again.
  if (!query_) query_ = ParseQuery(ex_.RawQuery());
  return query_->First(key);
}

std::optional<std::string> Context::PostForm(std::string_view key) {
  if (!form_) {
    std::string_view method = ex_.Method();
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      BodySource source = [this](char* buf, std::size_t n) { return ex_.ReadKeptBody(buf, n); };
      form_ = ReadBodyForm(ex_.Header("Content-Type").value_or(""), source);
    } else {
      form_ = Values();
    }
  }
  return form_->First(key);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string Context::RemoteIP() const { return ex_.PeerIP(); }

std::string Context::ClientIP() const {
  // Without a peer IP the forwarding headers are not consulted at all.
  if (ex_.PeerIP().empty()) return "";
  if (auto ip = ForwardedClient(ex_.Header("X-Forwarded-For"))) return *ip;
  // X-Real-IP names one address, not a list.
  if (auto real = ex_.Header("X-Real-IP")) {
    std::string_view value = text::TrimBlanks(*real);
    if (IsIP(value)) return std::string(value);
  }
  return ex_.PeerIP();
}

core::Result<std::size_t> Context::ReadBody(char* buf, std::size_t n) {
  return ex_.ReadBody(buf, n);
}

std::optional<std::string_view> Context::BodyStart(std::size_t n, bool& whole) {
  return ex_.BodyStart(n, whole);
}

void Context::LeaveBodyUnread() { ex_.LeaveBodyUnread(); }

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  if (headers == nullptr) return std::nullopt;
  for (const auto& [key, value] : *headers) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void Context::Status(int code) {
  // Setting the current code again returns before the written check, so it causes no warning.
  if (code <= 0 || code == ex_.Status()) return;
  if (ex_.Written()) {
    DebugPrint("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(ex_.Status()) + " with " + std::to_string(code));
    return;
  }
  ex_.SetStatus(code);
}

int Context::StatusCode() const { return ex_.Status(); }

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (ex_.Written()) return;
  ex_.SetHeader(name, value);
}

std::optional<std::string_view> Context::ResponseHeader(std::string_view name) const {
  return ex_.ResponseHeader(name);
}

void Context::JSON(int status, std::string_view encoded_json) {
  // Status and Content-Type come before the body, because writing can send the head. If the answer
  // was already written, both are ignored but the bytes are still passed on.
  Status(status);
  if (!ex_.ResponseHeader("Content-Type"))
    SetHeader("Content-Type", "application/json; charset=utf-8");
  Write(encoded_json);
}

void Context::String(int status, std::string_view text) {
  Status(status);
  if (!ex_.ResponseHeader("Content-Type")) SetHeader("Content-Type", "text/plain; charset=utf-8");
  Write(text);
}

void Context::Write(std::string_view body_bytes) { ex_.Write(body_bytes); }
void Context::WriteLast(std::string_view body_bytes) { ex_.Write(body_bytes, true); }
void Context::WriteHeaderNow() { ex_.MarkWritten(); }
bool Context::Written() const { return ex_.Written(); }

void Context::AfterAnswer(std::function<void()> work) { ex_.AfterAnswer(std::move(work)); }

void Context::Next() {
  if (chain_ == nullptr) return;
  // The index is shared by nested calls. With three handlers, handler 0 calling Next runs 1 and 2
  // and leaves the index at 3; back in the outer loop it becomes 4 and nothing runs twice. A
  // handler that does not call Next is still followed by the next one.
  ++index_;
  while (index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// The index jumps far past the end of a chain, so every enclosing loop in Next stops once its
// handler returns. The current handler itself runs on.
void Context::Abort() { index_ = kAbortIndex; }
void Context::AddError(std::string text) { errors_.push_back(std::move(text)); }

}  // namespace web
