#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/web/context.hpp"
#include "platform/web/router.hpp"

namespace web {

/// The HTTP server and its middleware chain and route table. Set it up (Use, GET, POST) before
/// serving; it is read-only while it serves and must outlive the serving threads.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  /// An engine without middleware (debug line about the mode).
  static std::unique_ptr<Engine> New();
  /// An engine with the request log and the fault trap already attached (debug lines).
  static std::unique_ptr<Engine> Default();

  /// Appends a middleware to every route registered after this call and to the not-found
  /// chain.
  void Use(HandlerFunc middleware);
  /// Registers a GET route; `handler_name` is shown in the debug line. Throws
  /// std::invalid_argument for a malformed or duplicate path.
  void GET(std::string path, HandlerFunc handler, std::string handler_name);
  /// Registers a POST route, as GET does.
  void POST(std::string path, HandlerFunc handler, std::string handler_name);
  /// Registers a route for any method, as GET does.
  void Handle(std::string method, std::string path, HandlerFunc handler, std::string handler_name);

  /// Binds and listens on `address` (":6364", "127.0.0.1:0", "[::1]:8080"); gives the bound
  /// port. Fails with a text naming the address and the cause ("listen tcp :6364: bind: address
  /// already in use"). Debug lines with the address.
  core::Result<int> Listen(std::string_view address);
  /// Serves the listener until accepting fails, one detached thread per connection. Errors of
  /// a new connection are skipped and shortages of descriptors or memory waited out (one line
  /// on standard error per shortage); any other failure is returned. Fails at once when Listen
  /// has not succeeded.
  core::Error Serve();
  /// Listen, then Serve. In debug mode a failure also writes "<debug tag> [ERROR] <text>" to
  /// standard error.
  core::Error Run(std::string_view address);

  /// Dispatches one request exchange (route, redirect or not found). Used by the server.
  void Dispatch(Context& c);

 private:
  void Redirect(Context& c);
  void ServeConnection(int fd);

  struct Io;
  std::unique_ptr<Io> io_;
  HandlersChain middlewares_;
  Router router_;
  int listen_fd_ = -1;
  std::string listen_address_;
};

}  // namespace web
