/*
 * Runs mapping texts written inline through the parser, the stack retracer, the streaming check
 * and the mapping cache. The retracing tests parse a text into a Mapping, stop if that failed, and
 * then compare the whole output string, so a changed tab or line end fails them too. Malformed
 * texts go through both Parse and MappingCheck, which ties the two to the same message and line
 * number. The cache test hands in loaders that count their calls, which is how it tells a hit from
 * a reload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/retrace/cache.hpp"
#include "platform/retrace/mapping.hpp"
#include "platform/retrace/stack.hpp"

namespace retrace {
namespace {

// One row of the retracing table. A row fixes the complete output, including lines that must come
// through unchanged, such as frames of classes the mapping does not name.
struct Case {
  const char* name;
  const char* mapping;
  const char* stack;
  // An ambiguous frame takes several lines here, the later candidates marked with <OR>. When no
  // line was printed, candidates are the outermost method of each range: 11:11 gives load, 15:16
  // gives checked inlined into load, so both agree on load and a single line is expected.
  const char* want;  // the retraced stack
};

// Cases in the shapes the R8 mapping format describes: each retraces `stack` with `mapping`.
const Case kCases[] = {
    {"class, method and line range, source file from the metadata",
     "com.example.app.ui.Adapter -> a.b.c:\n"
     "# {\"id\":\"sourceFile\",\"fileName\":\"Adapter.kt\"}\n"
     "    int count -> b\n"
     "    50:60:void bind(int):52:62 -> a\n",
     "java.lang.IllegalStateException: x\n\tat a.b.c.a(Unknown Source:55)\n",
     "java.lang.IllegalStateException: x\n\tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n"},
    {"source file made from the class name when the file gives none",
     "com.example.app.ui.Adapter$Holder -> a.b:\n    3:3:void bind():40:40 -> a\n",
     "\tat a.b.a(SourceFile:3)\n",
     "\tat com.example.app.ui.Adapter$Holder.bind(Adapter.java:40)\n"},
    {"inlined range, innermost first",
     "com.example.Outer -> a:\n"
     "    4:4:void com.example.Helper.check(int):23:23 -> a\n"
     "    4:4:int com.example.Middle.load():11 -> a\n"
     "    4:4:void run():7 -> a\n"
     "    5:9:void run():8:12 -> a\n",
     "\tat a.a(SourceFile:4)\n\tat a.a(SourceFile:6)\n",
     "\tat com.example.Helper.check(Helper.java:23)\n\tat com.example.Middle.load(Middle.java:11)\n"
     "\tat com.example.Outer.run(Outer.java:7)\n\tat com.example.Outer.run(Outer.java:9)\n"},
    {"rewriteFrame removes the inlined frame under a matching exception",
     "# {\"id\":\"com.android.tools.r8.mapping\",\"version\":\"2.0\"}\n"
     "some.Caller -> a:\n"
     "    4:4:void other.Callee.inlinee():23:23 -> a\n"
     "    4:4:void caller(other.Callee):7 -> a\n"
     "    # {id:'com.android.tools.r8.rewriteFrame',conditions:['throws(Ljava/lang/"
     "NullPointerException;)'],actions:['removeInnerFrames(1)']}\n",
     "java.lang.NullPointerException: boom\n\tat a.a(:4)\n\tat a.a(:4)\n"
     "Caused by: java.lang.IllegalStateException\n\tat a.a(:4)\n",
     "java.lang.NullPointerException: boom\n\tat some.Caller.caller(Caller.java:7)\n"
     "\tat other.Callee.inlinee(Callee.java:23)\n\tat some.Caller.caller(Caller.java:7)\n"
     "Caused by: java.lang.IllegalStateException\n\tat other.Callee.inlinee(Callee.java:23)\n"
     "\tat some.Caller.caller(Caller.java:7)\n"},
    {"metadata of a later version than the file declares is a plain comment",
     "# {\"id\":\"com.android.tools.r8.mapping\",\"version\":\"1.0\"}\n"
     "some.Caller -> a:\n"
     "    4:4:void other.Callee.inlinee():23:23 -> a\n"
     "    4:4:void caller(other.Callee):7 -> a\n"
     "    # {id:'com.android.tools.r8.rewriteFrame',conditions:['throws(Ljava/lang/"
     "NullPointerException;)'],actions:['removeInnerFrames(1)']}\n",
     "java.lang.NullPointerException\n\tat a.a(:4)\n",
     "java.lang.NullPointerException\n\tat other.Callee.inlinee(Callee.java:23)\n"
     "\tat some.Caller.caller(Caller.java:7)\n"},
    {"synthesized: a lambda's synthesized caller (on every range) and a synthesized class's frame "
     "go",
     "# {'id':'com.android.tools.r8.mapping','version':'2.0'}\n"
     "example.Foo -> b:\n"
     "    4:4:void example.Foo.lambda$main$0():225 -> a\n"
     "    4:4:void run(example.Foo):2 -> a\n"
     "    # {'id':'com.android.tools.r8.synthesized'}\n"
     "    5:5:void example.Foo.lambda$main$1():228 -> a\n"
     "    5:5:void run(example.Foo):4 -> a\n"
     "example.Foo$$ExternalSyntheticLambda0 -> c:\n"
     "# {'id':'com.android.tools.r8.synthesized'}\n"
     "    void run() -> run\n",
     "\tat b.a(SourceFile:4)\n\tat c.run(SourceFile)\n\tat b.a(SourceFile:5)\n",
     "\tat example.Foo.lambda$main$0(Foo.java:225)\n\tat "
     "example.Foo.lambda$main$1(Foo.java:228)\n"},
    {"outline: the outline's position goes through the caller's call-site table",
     "# { id: 'com.android.tools.r8.mapping', version: '2.0' }\n"
     "outline.Class -> a:\n"
     "    1:2:int outline() -> a\n"
     "# { 'id':'com.android.tools.r8.outline' }\n"
     "some.Class -> b:\n"
     "    1:1:void foo.bar.Baz.qux():42:42 -> s\n"
     "    4:4:int outlineCaller(int):98:98 -> s\n"
     "    5:5:int outlineCaller(int):100:100 -> s\n"
     "    27:27:int outlineCaller(int):0:0 -> s\n"
     "# { 'id':'com.android.tools.r8.outlineCallsite', 'positions': { '1': 4, '2': 5 } }\n",
     "\tat a.a(:2)\n\tat b.s(:27)\n", "\tat some.Class.outlineCaller(Class.java:100)\n"},
    {"a class without members: renamed, the rest as printed", "com.example.Empty -> x:\n",
     "\tat x.y(SourceFile:3)\n", "\tat com.example.Empty.y(Empty.java:3)\n"},
    {"unknown metadata and malformed comments are skipped",
     "# compiler: R8\n"
     "# {\"id\":\"com.android.tools.r8.residualsignature\",\"signature\":\"()V\"}\n"
     "a.A -> b:\n"
     "# {\"id\":\"com.example.unknown\",\"data\":[1,{\"x\":2}]}\n"
     "# {not json at all\n"
     "    1:1:void f():10:10 -> a\n",
     "\tat b.a(:1)\n", "\tat a.A.f(A.java:10)\n"},
    {"ambiguous: every candidate in the text, the first as the frame",
     "com.example.Repo -> r:\n    void load() -> a\n    void save(int) -> a\n",
     "\tat r.a(Unknown Source)\n\tat r.a(Unknown Source:3)\n",
     "\tat com.example.Repo.load(Repo.java)\n\t<OR> at com.example.Repo.save(Repo.java)\n"
     "\tat com.example.Repo.load(Repo.java:3)\n\t<OR> at com.example.Repo.save(Repo.java:3)\n"},
    {"no line: the outermost method of each range, one candidate when they agree",
     "app.R -> a:\n    11:11:java.lang.String load(java.lang.String) -> a\n"
     "    15:16:int checked(int):15:16 -> a\n    15:16:java.lang.String load(java.lang.String):11 "
     "-> a\n",
     "\tat a.a(Unknown Source)\n", "\tat app.R.load(R.java)\n"},
    {"catch-all range of a single position", "a.B -> c:\n    0:65535:void foo():33:33 -> a\n",
     "\tat c.a(SourceFile:1)\n\tat c.a(SourceFile:812)\n",
     "\tat a.B.foo(B.java:33)\n\tat a.B.foo(B.java:33)\n"},
    {"exception classes of the chain, labels and unknown classes",
     "com.example.LoadException -> e:\ncom.example.Main -> m:\n    void main() -> a\n",
     "Exception in thread \"main\" e: no data\n\tat m.a(Unknown Source)\n\tat "
     "java.lang.Thread.run(Thread.java:1)\n"
     "Caused by: e\nSuppressed: e: inner\nNot an exception: e\n",
     "Exception in thread \"main\" com.example.LoadException: no data\n"
     "\tat com.example.Main.main(Main.java)\n\tat java.lang.Thread.run(Thread.java:1)\n"
     "Caused by: com.example.LoadException\nSuppressed: com.example.LoadException: inner\n"
     "Not an exception: e\n"},
    {"CRLF file and stack, last lines without a line end",
     "a.A -> b:\r\n    1:1:void f():10:10 -> a", "\tat b.a(:1) ~[app.jar:?]\r",
     "\tat a.A.f(A.java:10) ~[app.jar:?]\r"},
};

// Retraces each row with a default style, so no line prefix or extra label is in play.
TEST(RetraceStack, FormatCases) {
  for (const auto& c : kCases) {
    // Adds the row's name to a failure message; the assertions below sit on the same source lines
    // for every row.
    SCOPED_TRACE(c.name);
    auto m = Mapping::Parse(c.mapping);
    // Stops the whole test, not just this row, because the next line dereferences the mapping.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(RetraceStack(*m, c.stack, {}).text, c.want);
  }
}

// Covers a stack embedded in other text, where each line starts with a prefix. The prefix has to
// survive on rewritten lines and also appear on the added <OR> line, while lines with nothing to
// retrace, such as the CRASH line and the bare prefix, stay as they are.
TEST(RetraceStack, PrefixedLinesAndLabelsOfTheEmbeddingText) {
  auto m = Mapping::Parse(
      "com.example.Err -> a.b:\ncom.example.ui.Adapter -> a.c:\n"
      "    1:2:void bind():56:57 -> a\n    void load() -> b\n    void save() -> b\n");
  ASSERT_TRUE(m);
  // The line prefix comes first, then the labels that may stand before an exception class. The
  // label is what lets a.b be renamed in "Long Msg: a.b: broken"; the next line needs none, since
  // its class follows the prefix directly.
  const StackStyle style{"// ", {"Long Msg: "}};
  const auto r =
      RetraceStack(*m,
                   "// CRASH: com.example (pid 1)\n// Long Msg: a.b: broken\n// a.b: broken\n"
                   "// \tat a.c.a(Unknown Source:2)\n// \tat a.c.b(Unknown Source)\n// \n",
                   style);
  EXPECT_EQ(r.text,
            "// CRASH: com.example (pid 1)\n// Long Msg: com.example.Err: broken\n"
            "// com.example.Err: broken\n// \tat com.example.ui.Adapter.bind(Adapter.java:57)\n"
            "// \tat com.example.ui.Adapter.load(Adapter.java)\n"
            "// \t<OR> at com.example.ui.Adapter.save(Adapter.java)\n// \n");
  // Counts only the two "at" lines; the two exception lines are renamed but add nothing. The
  // load/save frame is in this count and in the ambiguous one as well.
  EXPECT_EQ(r.frames_retraced, 2u);
  EXPECT_EQ(r.frames_ambiguous, 1u);
}

// Pins the exact message for each kind of bad line. Line numbers start at 1, and the "no class
// mapping" failure carries none because it concerns the whole text.
TEST(MappingParse, RefusesBadLinesWithTheirNumber) {
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"", "no class mapping in the file"},
      {"# only a comment\n\n", "no class mapping in the file"},
      {"    void f() -> a\n", "line 1: a member line before any class line"},
      {"a.A -> b:\n    1:1:void f():10:10 -> a\n    2:2:void g(java.lang.Str",
       "line 3: expected a member line \"type name -> obfuscated\""},
      {"a.A -> b:\na.B -> c", "line 2: expected a class line \"original -> obfuscated:\""},
      {"a.A -> b:\n    5:4:void f() -> a\n", "line 2: a line range that ends before it starts"},
      {"a.A -> b:\n    1:x:void f() -> a\n", "line 2: a line range that is not two numbers"},
      {"a.A -> b:\n    1:99999999999:void f() -> a\n",
       "line 2: a line range that is not two numbers"},
      {"a.A -> b:\n    void f():1a -> a\n", "line 2: an original line that is not a number"},
      {"a.A -> b:\n    void f( -> a\n", "line 2: a method without its \")\""},
      {"a.A -> b:\n    int -> a\n", "line 2: expected a type and a name before \" -> \""},
      {"a.A -> b:\n    void f() -> a b\n", "line 2: the obfuscated name is empty or holds a blank"},
      {"a.A -> :\n", "line 1: a class name is empty or holds a blank"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.text);
    auto m = Mapping::Parse(b.text);
    // Must hold before error() is read below.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), b.error);
    // Checked as it streams, in pieces that cut lines anywhere: the same failure.
    for (std::size_t piece : {1u, 5u, 1000u}) {
      // A new check for each piece size, since a check keeps its partial line, its line number and
      // its first failure. Sizes 1 and 5 split lines in the middle; 1000 exceeds each text here
      // and so delivers it in one call.
      MappingCheck check;
      const std::string_view text = b.text;
      // Starts out as "no error", which tests as false; the loop and the Finish call both rely on
      // that.
      core::Error why;
      // Stops at the first failure so that a later piece cannot replace it. For the empty text the
      // body never runs, and the failure has to come from Finish.
      for (std::size_t at = 0; at < text.size() && !why; at += piece) {
        // substr shortens the last piece when fewer than `piece` bytes remain.
        why = check.Feed(text.substr(at, piece));
      }
      // Needed for failures that show only at the end: a last line without a line break, as in
      // "a.B -> c", and a text without any class line.
      if (!why) why = check.Finish();
      EXPECT_EQ(why.Text(), b.error) << piece;
    }
  }
}

// Files that Parse takes pass the streaming check too, metadata comments included.
TEST(MappingCheck, TakesWhatParseTakes) {
  // The first text uses plain line feeds and puts a field among the methods. The second uses CRLF,
  // several kinds of metadata, and a last class line without a line break, which is left for
  // Finish to read.
  const char* kGood[] = {
      "a.A -> z:\n    int n -> a\n    1:1:void f():10:10 -> a\n    1:1:void g():3 -> a\n",
      "# {\"id\":\"com.android.tools.r8.mapping\",\"version\":\"2.2\"}\r\na.A -> b:\r\n"
      "# {\"id\":\"sourceFile\",\"fileName\":\"A.kt\"}\r\n    1:2:void f():5:6 -> a\r\n"
      "    # {\"id\":\"com.android.tools.r8.outline\"}\r\n"
      "    # {\"id\":\"com.android.tools.r8.rewriteFrame\",\"conditions\":[\"throws(La/E;)\"],"
      "\"actions\":[\"removeInnerFrames(1)\"]}\r\nb.B -> c:",
  };
  for (const char* text : kGood) {
    // Confirms the premise first: a text Parse refused would say nothing about agreement.
    ASSERT_TRUE(Mapping::Parse(text)) << text;
    MappingCheck check;
    // Feeding single bytes puts even the two halves of a CRLF in separate calls. An Error is true
    // on failure, so ASSERT_FALSE here means the byte was accepted.
    for (const char* p = text; *p != '\0'; ++p) ASSERT_FALSE(check.Feed(std::string_view(p, 1)));
    EXPECT_FALSE(check.Finish()) << text;
  }
}

TEST(MappingParse, CountsAndLookups) {
  auto m = Mapping::Parse(
      "a.A -> z:\n    int n -> a\n    java.lang.String s -> b\n    1:1:void f():10:10 -> a\n"
      "    1:1:void g():3 -> a\nb.B -> y:\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ClassCount(), 2u);
  // f and g share range 1:1 and name a, so they are one inline chain, yet they count as two.
  EXPECT_EQ(m->MethodCount(), 2u);
  // Fields n and s are counted although no record of them is kept.
  EXPECT_EQ(m->FieldCount(), 2u);
  EXPECT_EQ(m->OriginalClass("y"), "b.B");
  EXPECT_EQ(m->OriginalClass("b.B"), std::nullopt);
  EXPECT_GT(m->MemoryBytes(), 0u);
  // A frame of an unknown class is not the mapping's.
  FrameQuery unknown;
  unknown.class_name = "q";
  unknown.method = "a";
  EXPECT_FALSE(m->Retrace(unknown).known_class);
}

// Both signs are needed: short names and a source file that tells nothing. Each refused line below
// lacks one of them or is not a plain frame.
TEST(LooksObfuscated, ShortNamesWithoutSourceFiles) {
  EXPECT_TRUE(LooksObfuscated("// \tat a.b.c.a(Unknown Source:12)\n"));
  // The package is readable here; the short class name ab is enough.
  EXPECT_TRUE(LooksObfuscated("\tat com.example.ab.run(SourceFile:3)\n"));
  EXPECT_FALSE(LooksObfuscated("\tat com.example.app.Adapter.bind(Adapter.kt:57)\n"));
  // The names are as short as in the first line, but a real file name is printed.
  EXPECT_FALSE(LooksObfuscated("\tat a.b.c.a(c.java:12)\n"));
  EXPECT_FALSE(
      LooksObfuscated("\tat com.example.Home$$Lambda$17/0x0000000801234.run(Unknown Source:2)\n"));
  // Holds the same frame text as the first line but without the leading "at".
  EXPECT_FALSE(LooksObfuscated("see a.b.c.a(Unknown Source:12)\n"));
}

// Follows the cache through hits, an eviction and reloads by watching how often a loader runs. The
// order of the Get calls matters, as each one changes which entry is the oldest.
TEST(MappingCache, EvictsTheLeastRecentlyUsedPastItsLimit) {
  // Builds a one-class mapping with 200 methods. A single letter is all that differs, so the texts
  // for a, b and c have equal length and the size measured for one can stand for the others.
  auto text = [](char c) {
    // Starting from a std::string matters: adding a char to the bare literal would move a pointer
    // instead of appending.
    std::string s = std::string("x.") + c + " -> " + c + ":\n";
    for (int i = 0; i < 200; ++i)
      s += "    void m" + std::to_string(i) + "() -> m" + std::to_string(i) + "\n";
    return s;
  };
  // Measured rather than written as a constant, because the bytes held depend on record sizes and
  // container growth.
  const std::size_t one = Mapping::Parse(text('a'))->MemoryBytes();
  // Room for two and a half mappings: if one took 1000 bytes, the limit would be 2500, so two fit
  // (2000) and a third (3000) forces exactly one out.
  MappingCache cache(one * 2 + one / 2);
  int loads = 0;
  auto loader = [&](char c) {
    // The letter is captured by value because the outer parameter is gone by the time the cache
    // calls this; `loads` and `text` outlive it and are taken by reference.
    return [&, c]() -> core::Result<std::string> {
      ++loads;
      return text(c);
    };
  };
  ASSERT_TRUE(cache.Get("a", loader('a')));
  ASSERT_TRUE(cache.Get("b", loader('b')));
  ASSERT_TRUE(cache.Get("a", loader('a')));  // a is now the most recent
  // Three Gets but two loads: the second Get of a was a hit and did not call its loader.
  EXPECT_EQ(loads, 2);
  auto c = cache.Get("c", loader('c'));  // b goes
  ASSERT_TRUE(c);
  // The first dereference opens the Result, the arrow then reaches the Mapping it holds.
  EXPECT_EQ((*c)->OriginalClass("c"), "x.c");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_LE(cache.Bytes(), one * 2 + one / 2);
  ASSERT_TRUE(cache.Get("a", loader('a')));
  // Still 3 after loading c, so a stayed in the cache. Without the repeated Get of a above, a
  // would have been the oldest and gone in place of b.
  EXPECT_EQ(loads, 3);
  ASSERT_TRUE(cache.Get("b", loader('b')));
  // The extra load shows that b was the one evicted.
  EXPECT_EQ(loads, 4);

  // A failed load or parse is reported and not kept; a mapping over the limit is used, not kept.
  auto failed = cache.Get("bad", [] { return core::Result<std::string>::Fail("gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "gone");
  // Same key as the failed load, but now the text arrives and parsing fails. Getting the parser's
  // message instead of "gone" proves that the earlier failure was not stored.
  auto bad = cache.Get("bad", [] { return core::Result<std::string>(std::string("x")); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "line 1: expected a class line \"original -> obfuscated:\"");
  // Ten bytes is less than the mapping's text alone, so it can never fit.
  MappingCache tiny(10);
  auto big = tiny.Get("a", loader('a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(tiny.Size(), 0u);
}

}  // namespace
}  // namespace retrace
