#pragma once

#include <functional>
#include <vector>

namespace web {

class Context;
/// A handler or middleware: takes the request context, returns nothing.
using HandlerFunc = std::function<void(Context&)>;
/// The handlers one request runs, in order.
using HandlersChain = std::vector<HandlerFunc>;

}  // namespace web
