/*
 * Checks the report line and the bare text made from an exception being handled, both for standard
 * exceptions and for thrown values of other types.
 */
#include "platform/core/fault.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

std::string ReportOf(const std::function<void()>& fault) {
  try {
    fault();
  } catch (...) {
    return core::FaultReport("web: fault serving 1.2.3.4");
  }
  return "no fault";
}

TEST(FaultReport, StandardAndOtherExceptions) {
  EXPECT_EQ(ReportOf([] { throw std::runtime_error("boom"); }),
            "web: fault serving 1.2.3.4: boom\n");
  // An empty what() still counts as text, so the colon and space stay; only a non-standard
  // exception drops them.
  EXPECT_EQ(ReportOf([] { throw std::out_of_range(""); }), "web: fault serving 1.2.3.4: \n");
  EXPECT_EQ(ReportOf([] { throw 42; }), "web: fault serving 1.2.3.4\n");
  try {
    throw std::logic_error("what");
  } catch (...) {
    EXPECT_EQ(core::CurrentExceptionText(), "what");
  }
  try {
    throw 1.5;
  } catch (...) {
    EXPECT_EQ(core::CurrentExceptionText(), std::nullopt);
  }
}

}  // namespace
