/*
 * Covers the registry's lookups, its refusals and its use from several threads. Most tests build
 * their own Registry, so names cannot clash between them; only the last one touches the
 * process-wide instance. An Error converts to true when it holds a failure, so ASSERT_FALSE around
 * Register means that the registration succeeded.
 */
#include "platform/apidoc/registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace apidoc {
namespace {

// The lambda owns its copy of the text, so the provider outlives the argument and can be called
// repeatedly.
std::function<std::string()> Doc(std::string text) {
  return [text] { return text; };
}

TEST(Registry, EmptyRegistryFailsEveryLookup) {
  Registry r;
  auto doc = r.ReadDoc("swagger");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "apidoc: no API description is registered");
}

TEST(Registry, LooksUpByNameAndDefaultsToSwagger) {
  Registry r;
  ASSERT_FALSE(r.Register("swagger", Doc("main")));
  ASSERT_FALSE(r.Register("other", Doc("second")));
  for (auto [name, want] : {std::pair{"swagger", "main"}, {"", "main"}, {"other", "second"}}) {
    auto doc = r.ReadDoc(name);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Text();
    EXPECT_EQ(*doc, want);
  }
  auto doc = r.ReadDoc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "main");
}

// The empty name is replaced by the default before the search, which is why the failure names
// "swagger".
TEST(Registry, UnknownNameFails) {
  Registry r;
  ASSERT_FALSE(r.Register("other", Doc("x")));
  auto doc = r.ReadDoc("");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "apidoc: no API description is registered under \"swagger\"");
}

TEST(Registry, RefusesADuplicateNameAndAnEmptyProvider) {
  Registry r;
  ASSERT_FALSE(r.Register("swagger", Doc("first")));
  core::Error dup = r.Register("swagger", Doc("second"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "apidoc: a document provider is already registered under \"swagger\"");
  // The refused second registration must leave the first provider in place.
  EXPECT_EQ(*r.ReadDoc(), "first");

  core::Error none = r.Register("empty", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text(), "apidoc: no document provider given for \"empty\"");
  EXPECT_FALSE(r.ReadDoc("empty"));
}

// Eight threads make 200 rounds of two lookups each. A thread writes only its own element of `ok`,
// and the counts are read after the joins, so the test needs no lock of its own.
TEST(Registry, ParallelLookups) {
  Registry r;
  ASSERT_FALSE(r.Register("swagger", Doc("doc")));
  std::vector<std::thread> readers;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&r, &ok, i] {
      for (int n = 0; n < 200; ++n) ok[i] += r.ReadDoc() && *r.ReadDoc() == "doc";
    });
  }
  for (auto& t : readers) t.join();
  for (int count : ok) EXPECT_EQ(count, 200);
}

TEST(GlobalRegistry, FreeFunctionsUseOneProcessWideRegistry) {
  // This entry stays for the life of the process, so no other test may register the same name.
  ASSERT_FALSE(Register("global-test", Doc("g")));
  auto doc = GlobalRegistry().ReadDoc("global-test");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "g");
  EXPECT_TRUE(ReadDoc("global-test"));
}

}  // namespace
}  // namespace apidoc
