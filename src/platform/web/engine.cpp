#include "platform/web/engine.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/text/errno_text.hpp"
#include "platform/text/escape.hpp"
#include "platform/web/accept.hpp"
#include "platform/web/exchange.hpp"
#include "platform/web/middleware.hpp"
#include "platform/web/mode.hpp"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Answers a request that could not be read and is not handed to the chain.
void WritePlainError(asio::ip::tcp::socket& socket, std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  answer.append(status);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(answer), ec);
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

struct Engine::Io {
  asio::io_context context;
};

Engine::Engine() : io_(std::make_unique<Io>()) {}

Engine::~Engine() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::unique_ptr<Engine> Engine::New() {
  DebugPrint("[WARNING] Running in \"debug\" mode. Set MONKEY_HTTP_MODE=release for production.");
  return std::make_unique<Engine>();
}

std::unique_ptr<Engine> Engine::Default() {
  DebugPrint("[WARNING] Engine created with the request log and fault trap already attached.");
  auto engine = New();
  engine->Use(Logger());
  engine->Use(Recovery());
  return engine;
}

void Engine::Use(HandlerFunc middleware) { middlewares_.push_back(std::move(middleware)); }

void Engine::GET(std::string path, HandlerFunc handler, std::string handler_name) {
  Handle("GET", std::move(path), std::move(handler), std::move(handler_name));
}

void Engine::POST(std::string path, HandlerFunc handler, std::string handler_name) {
  Handle("POST", std::move(path), std::move(handler), std::move(handler_name));
}

void Engine::Handle(std::string method, std::string path, HandlerFunc handler,
                    std::string handler_name) {
  HandlersChain chain = middlewares_;
  chain.push_back(std::move(handler));
  std::size_t count = chain.size();
  router_.Add(method, path, std::move(chain));
  DebugPrint(PadRight(method, 6) + " " + PadRight(path, 25) + " --> " + handler_name + " (" +
             std::to_string(count) + " handlers)");
}

core::Result<int> Engine::Listen(std::string_view address) {
  std::string addr(address);
  auto fail = [&](std::string_view what) {
    return core::Result<int>::Fail("listen tcp " + addr + ": " + std::string(what));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("address " + addr + ": invalid port");
  }

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  bool dual_stack = false;
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    ss_len = sizeof(sockaddr_in6);
    dual_stack = true;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
             inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    ss_len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    ss_len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) return fail("lookup " + host + ": " + gai_strerror(rc));
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    ss_len = found->ai_addrlen;
    freeaddrinfo(found);
  }
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }

  // Close-on-exec from the start: child processes started by handlers must not inherit it.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    *a4 = sockaddr_in{};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    ss_len = sizeof(sockaddr_in);
    dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket: " + text::ErrnoText(errno));
  int one = 1;
  int zero = 0;
  // A restarted service must bind again while old connections linger in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind: " + text::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen: " + text::ErrnoText(e));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  int bound_port = bound.ss_family == AF_INET
                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  listen_address_ = addr;
  DebugPrint(
      "[WARNING] Every peer is trusted as a proxy: client addresses are taken from "
      "X-Forwarded-For and X-Real-IP.");
  DebugPrint("Listening and serving HTTP on " + addr);
  return bound_port;
}

core::Error Engine::Serve() {
  if (listen_fd_ < 0) return core::Error::Of("web: Serve called without a listener");
  detail::AcceptBackoff backoff;
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      auto action = detail::AcceptErrorAction(e);
      if (action == detail::AcceptAction::kRetry) continue;
      if (action == detail::AcceptAction::kPause) {
        // Out of descriptors or memory for now: wait for connections to end, then go on.
        bool starts_burst = false;
        auto pause = backoff.Next(starts_burst);
        if (starts_burst) WriteErr(detail::AcceptRetryText(listen_address_, e));
        std::this_thread::sleep_for(pause);
        continue;
      }
      return core::Error::Of("accept tcp " + listen_address_ + ": " + text::ErrnoText(e));
    }
    backoff.Reset();
    // An answer goes out in several writes (head, chunks): without this, Nagle's algorithm and
    // the peer's delayed acknowledgement stall each multi-write answer for tens of milliseconds.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([this, fd] { ServeConnection(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::this_thread::sleep_for(detail::AcceptBackoff::kFirst);
    }
  }
}

core::Error Engine::Run(std::string_view address) {
  core::Error err;
  if (auto port = Listen(address); !port) {
    err = port.error();
  } else {
    err = Serve();
  }
  if (err && IsDebugMode()) {
    WriteErr(std::string(kDebugTag) + " [ERROR] " + err.Text() + "\n");
  }
  return err;
}

void Engine::ServeConnection(int fd) {
  boost::system::error_code ec;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  asio::ip::tcp::socket socket(io_->context);
  socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::string peer_ip;
  std::string connection = "?";
  if (auto here = socket.local_endpoint(ec); !ec) connection = detail::EndpointText(here);
  connection += "->";
  if (auto remote = socket.remote_endpoint(ec); !ec) {
    connection += detail::EndpointText(remote);
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    peer_ip = address.to_string();
  } else {
    connection += "?";
  }

  beast::flat_buffer buffer(detail::kConnectionBufferLimit);
  for (;;) {
    detail::RequestParser parser;
    parser.header_limit(detail::kMaxHeaderBytes);
    // No body limit; boost::none is mishandled by this Beast version, so use the largest value.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        WritePlainError(socket, "431 Request Header Fields Too Large");
      } else if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        WritePlainError(socket, "400 Bad Request");
      }
      break;
    }
    if (parser.version / 10 != 1) {
      WritePlainError(socket, "505 HTTP Version Not Supported");
      break;
    }
    auto target = detail::ParseTarget(parser.target);
    if (!target) {
      WritePlainError(socket, "400 Bad Request");
      break;
    }
    detail::Exchange exchange(socket, buffer, parser, std::move(*target), peer_ip, connection);
    try {
      Context context(exchange);
      Dispatch(context);
    } catch (const std::exception& e) {
      // A fault outside any fault trap: the exchange cannot be trusted; drop the connection.
      WriteErr("web: fault serving " + peer_ip + ": " + e.what() + "\n");
      break;
    } catch (...) {
      WriteErr("web: fault serving " + peer_ip + "\n");
      break;
    }
    exchange.Finish();
    if (exchange.CloseAfter()) break;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

void Engine::Dispatch(Context& c) {
  std::string_view method = c.Method();
  std::string path(c.Path());
  if (router_.HasMethod(method)) {
    if (auto match = router_.Find(method, path)) {
      c.SetChain(match->chain);
      c.SetParams(std::move(match->params));
      c.Next();
      c.WriteHeaderNow();
      return;
    }
    if (method != "CONNECT" && path != "/") {
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      if (router_.Find(method, other)) {
        Redirect(c);
        return;
      }
    }
  }
  c.SetChain(&middlewares_);
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    c.Write("404 page not found");
    return;
  }
  c.WriteHeaderNow();
}

void Engine::Redirect(Context& c) {
  const detail::RedirectTarget target =
      detail::RedirectLocation(c.Path(), c.Header("X-Forwarded-Prefix").value_or(""), c.RawQuery());
  const std::string& url = target.location;
  int code = c.Method() == "GET" ? 301 : 307;
  DebugPrint("redirecting request " + std::to_string(code) + ": " + target.new_path + " --> " +
             target.escaped + target.query);

  c.SetHeader("Location", url);
  if (c.Method() == "GET") c.SetHeader("Content-Type", "text/html; charset=utf-8");
  c.Status(code);
  if (c.Method() == "GET") {
    c.Write("<a href=\"" + text::HtmlEscape(url) + "\">Moved Permanently</a>.\n\n");
  }
  c.WriteHeaderNow();
}

}  // namespace web
