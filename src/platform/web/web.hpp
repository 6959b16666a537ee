#pragma once

// The HTTP framework in one include: engine, context, middleware, mode and console output.

#include "platform/web/console.hpp"
#include "platform/web/context.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/form.hpp"
#include "platform/web/middleware.hpp"
#include "platform/web/mode.hpp"
#include "platform/web/router.hpp"
