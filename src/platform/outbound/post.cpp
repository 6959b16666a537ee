#include "platform/outbound/post.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/text/number.hpp"

namespace outbound {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool IsPlainAscii(std::string_view s) {
  for (const char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Each request's state while its steps run on the shared loop.
struct Session : std::enable_shared_from_this<Session> {
  Session(net::io_context& ioc, net::ssl::context& tls, const Request& r, Outcome& o,
          std::chrono::steady_clock::time_point until)
      : request(r), outcome(o), resolver(ioc), plain(ioc), secure(ioc, tls), deadline(until) {}

  beast::tcp_stream& Lowest() { return request.url.tls ? beast::get_lowest_layer(secure) : plain; }

  void Fail(std::string_view step, const beast::error_code& ec) {
    if (outcome.status != 0 || !outcome.error.empty()) return;
    outcome.error = ec == beast::error::timeout || ec == net::error::operation_aborted
                        ? std::string(step) + ": no answer in time"
                        : std::string(step) + ": " + ec.message();
    if (timer) timer->cancel();
    resolver.cancel();
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  void Start() {
    timer = std::make_unique<net::steady_timer>(resolver.get_executor(), deadline);
    timer->async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec) return;
      self->Fail("post", beast::error::timeout);
    });
    resolver.async_resolve(request.url.host, std::to_string(request.url.port),
                           [self = shared_from_this()](const beast::error_code& ec,
                                                       tcp::resolver::results_type results) {
                             if (ec) return self->Fail("resolve", ec);
                             self->Connect(results);
                           });
  }

  void Connect(const tcp::resolver::results_type& results) {
    Lowest().async_connect(results, [self = shared_from_this()](const beast::error_code& ec,
                                                                const tcp::endpoint&) {
      if (ec) return self->Fail("connect", ec);
      if (!self->request.url.tls) return self->Write();
      self->Handshake();
    });
  }

  void Handshake() {
    SSL* ssl = secure.native_handle();
    const std::string& host = request.url.host;
    // The certificate must name the host: an address as an address (and no SNI, which takes
    // names only), a name as a DNS name.
    unsigned char address[sizeof(in6_addr)];
    const bool literal = ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
    const bool named =
        literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                      SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
      return Fail("tls", beast::error_code(static_cast<int>(::ERR_get_error()),
                                           net::error::get_ssl_category()));
    }
    secure.async_handshake(net::ssl::stream_base::client,
                           [self = shared_from_this()](const beast::error_code& ec) {
                             if (ec) return self->Fail("tls handshake", ec);
                             self->Write();
                           });
  }

  void Write() {
    message.method(http::verb::post);
    message.target(request.url.target);
    message.version(11);
    const bool default_port = request.url.port == (request.url.tls ? 443 : 80);
    std::string host = request.url.host.find(':') != std::string::npos
                           ? "[" + request.url.host + "]"
                           : request.url.host;
    if (!default_port) host += ":" + std::to_string(request.url.port);
    message.set(http::field::host, host);
    message.set(http::field::user_agent, "monkey-service");
    message.set(http::field::content_type, request.content_type);
    message.set(http::field::connection, "close");
    for (const auto& [name, value] : request.headers) message.set(name, value);
    message.body() = request.body;
    message.prepare_payload();
    auto done = [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec) return self->Fail("send", ec);
      self->Read();
    };
    if (request.url.tls) {
      http::async_write(secure, message, std::move(done));
    } else {
      http::async_write(plain, message, std::move(done));
    }
  }

  void Read() {
    // Only the status matters; the body is not read.
    auto done = [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec) return self->Fail("answer", ec);
      self->outcome.status = static_cast<int>(self->parser.get().result_int());
      self->timer->cancel();
      beast::error_code ignored;
      self->Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->Lowest().socket().close(ignored);
    };
    if (request.url.tls) {
      http::async_read_header(secure, buffer, parser, std::move(done));
    } else {
      http::async_read_header(plain, buffer, parser, std::move(done));
    }
  }

  const Request& request;
  Outcome& outcome;
  tcp::resolver resolver;
  beast::tcp_stream plain;
  beast::ssl_stream<beast::tcp_stream> secure;
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<net::steady_timer> timer;
  http::request<http::string_body> message;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
};

bool IsLocalAddress(const sockaddr* addr, const std::vector<std::string>& own) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == 0) return true;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
      return IsLocalAddress(reinterpret_cast<const sockaddr*>(&v4), own);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  for (const auto& a : own) {
    if (a == text) return true;
  }
  return false;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

core::Result<Url> ParseUrl(std::string_view text) {
  using R = core::Result<Url>;
  if (!IsPlainAscii(text)) return R::Fail("not a URL of printable characters without blanks");
  Url url;
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    url.tls = true;
    url.port = 443;
    rest = text.substr(8);
  } else {
    return R::Fail("not an http or https URL");
  }
  if (rest.find('#') != std::string_view::npos) return R::Fail("a URL with a fragment");
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return R::Fail("a URL with a user part");
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return R::Fail("a URL with a bad IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return R::Fail("a URL with a bad host");
      port = after.substr(1);
      if (port.empty()) return R::Fail("a URL with a bad port");
    }
  } else {
    const std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return R::Fail("a URL with a bad port");
    }
  }
  if (url.host.empty()) return R::Fail("a URL without a host");
  if (!port.empty()) {
    const auto n = text::ParseDecimal(port);
    if (!n || *n < 1 || *n > 65535) return R::Fail("a URL with a bad port");
    url.port = static_cast<std::uint16_t>(*n);
  }
  return url;
}

core::Result<bool> NamesThisService(const Url& url, std::uint16_t own_port) {
  if (url.port != own_port) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(url.host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return core::Result<bool>::Fail("the host " + url.host + " does not resolve: " +
                                    ::gai_strerror(rc));
  }
  const std::vector<std::string> own = InterfaceAddresses();
  bool local = false;
  for (const addrinfo* a = found; a != nullptr && !local; a = a->ai_next) {
    local = IsLocalAddress(a->ai_addr, own);
  }
  ::freeaddrinfo(found);
  return local;
}

std::vector<Outcome> PostAll(const std::vector<Request>& requests,
                             std::chrono::milliseconds timeout) {
  std::vector<Outcome> outcomes(requests.size());
  if (requests.empty()) return outcomes;
  net::io_context ioc(1);
  // Made for each batch, so that the CA store is read as it is now.
  net::ssl::context tls(net::ssl::context::tls_client);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  tls.set_verify_mode(net::ssl::verify_peer, ec);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::make_shared<Session>(ioc, tls, requests[i], outcomes[i], deadline)->Start();
  }
  ioc.run();
  return outcomes;
}

}  // namespace outbound
