/*
 * Pins down how monkey output is cut into blocks, read into a Problem and turned into a grouping
 * signature, using crash and ANR texts held as string constants. The tables feed these texts,
 * whole, joined or cut short, to SplitBlocks and ParseBlock and compare the fields one by one. The
 * signature tests work by contrast: they edit one detail of a text with Replace, run it through
 * ParseBlock and Signature again, and check whether the result stays equal. The texts are shared,
 * so a changed line in one of them can shift line counts, expected frames and search strings in
 * several tests.
 */
#include "crashes/block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashes {
namespace {

// The default package of Sig. The native texts come from com.example.game, so signature tests on
// them pass that package explicitly.
constexpr std::string_view kPackage = "com.example.app";

// A wrapped exception: the outer RuntimeException has its own frames, and the "Caused by" part
// holds the ones expected in Problem::frames. Two of those four inner frames belong to the
// package, with a java.util frame above and an android.app frame below, so a key that keeps only
// the package's frames differs visibly from a plain top five. It has 17 lines, a number the split
// table states literally.
const std::string kJavaCaused =
    "// CRASH: com.example.app (pid 4242)\n"
    "// Short Msg: java.lang.NullPointerException\n"
    "// Long Msg: java.lang.NullPointerException: Attempt to invoke virtual method 'int "
    "java.lang.String.length()' on a null object reference\n"
    "// Build Label: google/sdk_gphone64_x86_64/emu64xa:14/UE1A.230829.036/10815441:user/"
    "release-keys\n"
    "// Build Changelist: 10815441\n"
    "// Build Time: 1693440000000\n"
    "// java.lang.RuntimeException: Unable to start activity ComponentInfo{com.example.app/"
    "com.example.app.MainActivity}: java.lang.NullPointerException: ...\n"
    "// \tat android.app.ActivityThread.performLaunchActivity(ActivityThread.java:3645)\n"
    "// \tat android.app.ActivityThread.handleLaunchActivity(ActivityThread.java:3782)\n"
    "// \t... 11 more\n"
    "// Caused by: java.lang.NullPointerException: Attempt to invoke virtual method ...\n"
    "// \tat java.util.Objects.requireNonNull(Objects.java:207)\n"
    "// \tat com.example.app.ui.Adapter.bind(Adapter.kt:57)\n"
    "// \tat com.example.app.MainActivity.onCreate(MainActivity.kt:31)\n"
    "// \tat android.app.Activity.performCreate(Activity.java:8595)\n"
    "// \t... 12 more\n"
    "// \n";

// A single exception without a cause, in a process whose name carries a ":remote" suffix that must
// survive parsing. Its 7 lines are counted literally in the split table.
const std::string kJavaPlain =
    "// CRASH: com.example.app:remote (pid 77)\n"
    "// Short Msg: java.lang.IllegalStateException\n"
    "// Long Msg: java.lang.IllegalStateException: not attached\n"
    "// java.lang.IllegalStateException: not attached\n"
    "// \tat com.example.app.sync.Worker.run(Worker.java:12)\n"
    "// \tat java.lang.Thread.run(Thread.java:1012)\n"
    "// \n";

// Four spellings of generated lambda code, each with a number that can change between builds,
// above one ordinary platform frame. There is no closing "// " line, so here the block ends with
// the text itself.
const std::string kKotlinLambdas =
    "// CRASH: com.example.app (pid 9)\n"
    "// Short Msg: kotlin.UninitializedPropertyAccessException\n"
    "// Long Msg: kotlin.UninitializedPropertyAccessException: lateinit property binding has "
    "not been initialized\n"
    "// kotlin.UninitializedPropertyAccessException: lateinit property binding has not been "
    "initialized\n"
    "// \tat com.example.app.MainActivity.onCreate$lambda$0(MainActivity.kt:44)\n"
    "// \tat com.example.app.MainActivity$$ExternalSyntheticLambda3.onClick(D8$$"
    "SyntheticClass:0)\n"
    "// \tat com.example.app.Home.lambda$show$12(Home.java:5)\n"
    "// \tat com.example.app.Home$$Lambda$17/0x0000000801234.run(Unknown Source:2)\n"
    "// \tat android.view.View.performClick(View.java:7659)\n";

// A debuggerd report in which the signal name stands in parentheses and the frames carry an
// address, a full library path and an offset. From the first frame only
// "libgame.so!Renderer::draw(int)" should remain: the directories, "+24" and the BuildId group all
// go.
const std::string kNative =
    "// CRASH: com.example.game (pid 5151)\n"
    "// Short Msg: Native crash\n"
    "// Long Msg: Native crash: Segmentation fault\n"
    "// Build Label: google/sdk_gphone64_arm64/emu64a:14/UE1A/1:user/release-keys\n"
    "// *** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
    "// pid: 5151, tid: 5170, name: GLThread 12  >>> com.example.game <<<\n"
    "// signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000000000000000\n"
    "// \n"
    "// backtrace:\n"
    "//       #00 pc 000000000004a6f8  /data/app/~~Zx1==/com.example.game-Qw2==/lib/arm64/"
    "libgame.so (Renderer::draw(int)+24) (BuildId: 4e2f)\n"
    "//       #01 pc 0000000000051000  /data/app/~~Zx1==/com.example.game-Qw2==/lib/arm64/"
    "libgame.so (Loop::tick()+112)\n"
    "//       #02 pc 00000000000b1234  /apex/com.android.runtime/lib64/bionic/libc.so "
    "(__pthread_start(void*)+208)\n"
    "// \n";

// The top frame is the C library's abort, which parsing keeps and the key drops. The last frame
// names no function, so it is expected as "libgame.so!" with nothing after the mark.
const std::string kAbortNative =
    "// CRASH: com.example.game (pid 6)\n"
    "// Short Msg: Native crash\n"
    "// Long Msg: Native crash: Aborted\n"
    "// signal 6 (SIGABRT), code -1 (SI_QUEUE), fault addr --------\n"
    "// backtrace:\n"
    "//   #00 pc 0000000000089b1c  /apex/com.android.runtime/lib64/bionic/libc.so (abort+164)\n"
    "//   #01 pc 0000000000012340  /data/app/lib/arm64/libgame.so (Assets::load()+40)\n"
    "//   #02 pc 0000000000012999  /data/app/lib/arm64/libgame.so\n";

// Holds lines that could be mistaken for a block's end or for a crash stack: section output
// without "//", "// ... status was 0" lines, and an "at ..." line in the traces. The whole text
// must stay one block, and the trace line must not appear in frames.
const std::string kAnr =
    "// NOT RESPONDING: com.example.app (pid 4242)\n"
    "ANR in com.example.app (com.example.app/.MainActivity)\n"
    "PID: 4242\n"
    "Reason: Input dispatching timed out (ActivityRecord{5b1a2f0 u0 "
    "com.example.app/.MainActivity t12}, Waited 5001ms for MotionEvent)\n"
    "Parent: com.example.app/.MainActivity\n"
    "Load: 1.2 / 0.8 / 0.4\n"
    "CPU usage from 0ms to 5012ms later:\n"
    "  98% 4242/com.example.app: 97% user + 1% kernel\n"
    "procrank:\n"
    "  PID       Vss      Rss      Pss      Uss  cmdline\n"
    "// procrank status was 0\n"
    "anr traces:\n"
    "----- pid 4242 at 2024-01-01 10:00:00 -----\n"
    "\"main\" prio=5 tid=1 Runnable\n"
    "  at com.example.app.MainActivity.spin(MainActivity.kt:80)\n"
    "// anr traces status was 0\n"
    "meminfo:\n"
    "Applications Memory Usage (in Kilobytes):\n"
    "// meminfo status was 0\n";

// One row of the split table. The three vectors run in parallel: entry i of each describes block
// i, so they need the same length.
struct SplitCase {
  const char* name;
  std::string output;
  std::vector<Kind> kinds;
  std::vector<std::string> first_lines;  // of each block
  std::vector<std::size_t> line_counts;
};

// Counts newline characters, so a last line without "\n" is not counted. The expected numbers rely
// on the texts ending in a newline.
std::size_t LineCount(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(SplitBlocksTest, Table) {
  // The interleaved row puts monkey's own lines before, between and after three blocks. Its last
  // block uses "\r\n" and is ended by "** Monkey aborted", which leaves 2 lines. In the row where
  // a crash ends an ANR, the text is cut before "PID:", so just the header and the "ANR in" line
  // remain, again 2, before the next header follows directly.
  const SplitCase cases[] = {
      {"java", kJavaCaused, {Kind::kCrash}, {"// CRASH: com.example.app (pid 4242)"}, {17}},
      {"anr with its sections",
       kAnr,
       {Kind::kAnr},
       {"// NOT RESPONDING: com.example.app (pid 4242)"},
       {LineCount(kAnr)}},
      {"back to back",
       kJavaPlain + kNative,
       {Kind::kCrash, Kind::kCrash},
       {"// CRASH: com.example.app:remote (pid 77)", "// CRASH: com.example.game (pid 5151)"},
       {7, LineCount(kNative)}},
      {"interleaved with monkey's lines",
       ":Monkey: seed=1 count=500\n:Sending Touch (ACTION_DOWN): 0:(540.0,960.0)\n" + kJavaPlain +
           ":Sending Touch (ACTION_UP): 0:(540.0,960.0)\n" + kAnr +
           ":Switch: #Intent;action=android.intent.action.MAIN;end\n"
           "    // Allowing start of Intent { cmp=com.example.app/.MainActivity }\n" +
           "// CRASH: com.example.app (pid 1)\r\n// Short Msg: java.lang.Error\r\n"
           "** Monkey aborted due to error.\nEvents injected: 12\n// Monkey finished\n",
       {Kind::kCrash, Kind::kAnr, Kind::kCrash},
       {"// CRASH: com.example.app:remote (pid 77)",
        "// NOT RESPONDING: com.example.app (pid 4242)", "// CRASH: com.example.app (pid 1)"},
       {7, LineCount(kAnr), 2}},
      {"a crash ends an anr",
       kAnr.substr(0, kAnr.find("PID:")) + kJavaPlain,
       {Kind::kAnr, Kind::kCrash},
       {"// NOT RESPONDING: com.example.app (pid 4242)",
        "// CRASH: com.example.app:remote (pid 77)"},
       {2, 7}},
      {"nothing", "Events injected: 500\n// Monkey finished\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto blocks = SplitBlocks(c.output);
    // Stops the test on a wrong number of blocks, because the loop below indexes the expected
    // vectors by the actual block count.
    ASSERT_EQ(blocks.size(), c.kinds.size()) << c.name;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].kind, c.kinds[i]) << c.name << " #" << i;
      // Compares up to the first "\n", so a "\r" left over from the "\r\n" input would show here
      // as a mismatch.
      EXPECT_EQ(blocks[i].text.substr(0, blocks[i].text.find('\n')), c.first_lines[i])
          << c.name << " #" << i;
      EXPECT_EQ(LineCount(blocks[i].text), c.line_counts[i]) << c.name << " #" << i << "\n"
                                                             << blocks[i].text;
    }
  }
}

// One row of the parse table: the input text, then the expected value of each Problem field. For
// ANR rows exception is the literal "ANR" and frames is empty.
struct ParseCase {
  const char* name;
  std::string text;
  Kind kind;
  bool native;
  std::string process;
  std::int64_t pid;
  std::string exception, title, activity;
  std::vector<std::string> frames;
};

TEST(ParseBlockTest, Table) {
  // The truncated rows show what a cut-off block still yields. Cutting 5 characters into
  // "Adapter.bind" leaves the partial frame "com.example.app.ui.Adapt", which is kept as it
  // stands. With nothing after the short message, that message supplies both the exception and the
  // title. A header alone gives the process, with pid 0 and empty strings. In the row with two
  // blocks, nothing of the second may leak into the result.
  const ParseCase cases[] = {
      {"java with caused by",
       kJavaCaused,
       Kind::kCrash,
       false,
       "com.example.app",
       4242,
       "java.lang.NullPointerException",
       "java.lang.NullPointerException: Attempt to invoke virtual method 'int "
       "java.lang.String.length()' on a null object reference",
       "",
       {"java.util.Objects.requireNonNull", "com.example.app.ui.Adapter.bind",
        "com.example.app.MainActivity.onCreate", "android.app.Activity.performCreate"}},
      {"java without caused by",
       kJavaPlain,
       Kind::kCrash,
       false,
       "com.example.app:remote",
       77,
       "java.lang.IllegalStateException",
       "java.lang.IllegalStateException: not attached",
       "",
       {"com.example.app.sync.Worker.run", "java.lang.Thread.run"}},
      {"kotlin frames and lambdas",
       kKotlinLambdas,
       Kind::kCrash,
       false,
       "com.example.app",
       9,
       "kotlin.UninitializedPropertyAccessException",
       "kotlin.UninitializedPropertyAccessException: lateinit property binding has not been "
       "initialized",
       "",
       {"com.example.app.MainActivity.onCreate$lambda",
        "com.example.app.MainActivity$$ExternalSynthetic.onClick",
        "com.example.app.Home.lambda$show", "com.example.app.Home$$Lambda.run",
        "android.view.View.performClick"}},
      {"native with debuggerd backtrace",
       kNative,
       Kind::kCrash,
       true,
       "com.example.game",
       5151,
       "SIGSEGV",
       "Native crash: Segmentation fault",
       "",
       {"libgame.so!Renderer::draw(int)", "libgame.so!Loop::tick()",
        "libc.so!__pthread_start(void*)"}},
      {"native abort, frame without function",
       kAbortNative,
       Kind::kCrash,
       true,
       "com.example.game",
       6,
       "SIGABRT",
       "Native crash: Aborted",
       "",
       {"libc.so!abort", "libgame.so!Assets::load()", "libgame.so!"}},
      {"anr with its sections",
       kAnr,
       Kind::kAnr,
       false,
       "com.example.app",
       4242,
       "ANR",
       "Input dispatching timed out (ActivityRecord{5b1a2f0 u0 com.example.app/.MainActivity "
       "t12}, Waited 5001ms for MotionEvent)",
       "com.example.app/.MainActivity",
       {}},
      {"truncated in the stack",
       kJavaCaused.substr(0, kJavaCaused.find("Adapter.bind") + 5),
       Kind::kCrash,
       false,
       "com.example.app",
       4242,
       "java.lang.NullPointerException",
       "java.lang.NullPointerException: Attempt to invoke virtual method 'int "
       "java.lang.String.length()' on a null object reference",
       "",
       {"java.util.Objects.requireNonNull", "com.example.app.ui.Adapt"}},
      {"truncated after the short msg",
       "// CRASH: com.example.app (pid 1)\n// Short Msg: "
       "java.lang.OutOfMemoryError",
       Kind::kCrash,
       false,
       "com.example.app",
       1,
       "java.lang.OutOfMemoryError",
       "java.lang.OutOfMemoryError",
       "",
       {}},
      {"header only, no pid",
       "// CRASH: com.example.app",
       Kind::kCrash,
       false,
       "com.example.app",
       0,
       "",
       "",
       "",
       {}},
      {"the first of two",
       kAnr + kJavaPlain,
       Kind::kAnr,
       false,
       "com.example.app",
       4242,
       "ANR",
       "Input dispatching timed out (ActivityRecord{5b1a2f0 u0 com.example.app/.MainActivity "
       "t12}, Waited 5001ms for MotionEvent)",
       "com.example.app/.MainActivity",
       {}},
  };
  for (const auto& c : cases) {
    const auto p = ParseBlock(c.text);
    // Must stop the test on nullopt, since the checks below dereference the result.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->native, c.native) << c.name;
    EXPECT_EQ(p->process, c.process) << c.name;
    EXPECT_EQ(p->pid, c.pid) << c.name;
    EXPECT_EQ(p->exception, c.exception) << c.name;
    EXPECT_EQ(p->title, c.title) << c.name;
    EXPECT_EQ(p->activity, c.activity) << c.name;
    EXPECT_EQ(p->frames, c.frames) << c.name;
  }
  // A header counts only with its "// " prefix and at the very start of a line: the same words
  // without the slashes, or indented by three spaces, give no problem at all.
  for (const std::string_view nothing :
       {"", "Events injected: 5\n", "CRASH: x (pid 1)\n", "   // CRASH: indented (pid 1)\n"}) {
    EXPECT_FALSE(ParseBlock(nothing)) << nothing;
  }
}

// Changes the first occurrence only. Replacing "10815441" in kJavaCaused, for instance, alters the
// build label and leaves the changelist line alone.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  // A search string that no longer occurs fails the test; otherwise the unchanged text would be
  // compared with itself and a "same" case would pass for nothing. It is EXPECT because gtest's
  // ASSERT macros need a function returning void. The check below then keeps npos away from
  // replace, which would throw.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Takes a text all the way to its v1 signature. A text that does not parse is recorded as a
// failure and gives an empty string, so two unparsable texts comparing equal cannot turn the test
// green.
std::string Sig(const std::string& text, std::string_view package = kPackage) {
  const auto p = ParseBlock(text);
  EXPECT_TRUE(p) << text;
  return p ? Signature(*p, package) : std::string();
}

TEST(SignatureTest, SameAndDifferent) {
  const std::string base = Sig(kJavaCaused);
  // 19 is the 3 characters of "v1-" plus 16 hex digits.
  ASSERT_EQ(base.size(), 19u);
  EXPECT_TRUE(base.starts_with("v1-")) << base;
  // Starts at index 3 to skip the prefix, whose "v" and "-" are not hex digits. Upper-case digits
  // would fail as well.
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 3), std::string::npos) << base;

  // Each row differs from kJavaCaused in one respect. The inserted frame a.b.C.d lies outside the
  // package, so it does not matter while the package has frames of its own. The row with another
  // process leaves the key as it was; the signature changes because the process name is hashed
  // next to the key.
  struct Case {
    const char* name;
    std::string text;
    bool same;
  } cases[] = {
      {"other line numbers",
       Replace(Replace(kJavaCaused, "Adapter.kt:57", "Adapter.kt:61"), "ActivityThread.java:3645",
               "ActivityThread.java:3700"),
       true},
      {"another message",
       Replace(Replace(kJavaCaused, "'int java.lang.String.length()'", "'void f()'"),
               "Caused by: java.lang.NullPointerException: Attempt",
               "Caused by: "
               "java.lang.NullPointerException: Tried"),
       true},
      {"another pid and build",
       Replace(Replace(kJavaCaused, "pid 4242", "pid 1"), "10815441", "999"), true},
      {"another framework frame between",
       Replace(kJavaCaused, "Objects.java:207)\n",
               "Objects.java:207)\n// \tat a.b.C.d(C.java:1)\n"),
       true},
      {"another exception class",
       Replace(kJavaCaused, "Caused by: java.lang.NullPointerException",
               "Caused by: java.lang.IllegalArgumentException"),
       false},
      {"another top in-app frame",
       Replace(kJavaCaused, "com.example.app.ui.Adapter.bind", "com.example.app.ui.Adapter.unbind"),
       false},
      {"another process",
       Replace(kJavaCaused, "// CRASH: com.example.app (",
               "// CRASH: "
               "com.example.app:sync ("),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sig(c.text) == base, c.same) << c.name;
  }

  // A framework-only stack falls back to its top five frames.
  const std::string framework =
      "// CRASH: com.example.app (pid 1)\n// Short Msg: java.lang.SecurityException\n"
      "// java.lang.SecurityException: denied\n"
      "// \tat android.os.Parcel.a(Parcel.java:1)\n// \tat android.os.Parcel.b(Parcel.java:2)\n"
      "// \tat android.os.Parcel.c(Parcel.java:3)\n// \tat android.os.Parcel.d(Parcel.java:4)\n"
      "// \tat android.os.Parcel.e(Parcel.java:5)\n// \tat android.os.Parcel.f(Parcel.java:6)\n";
  // Six frames, none of them in the package, so that the limit of five leaves exactly one out.
  const auto fp = ParseBlock(framework);
  ASSERT_TRUE(fp);
  EXPECT_EQ(SignatureKey(*fp, kPackage),
            "java.lang.SecurityException\nandroid.os.Parcel.a\nandroid.os.Parcel.b\n"
            "android.os.Parcel.c\nandroid.os.Parcel.d\nandroid.os.Parcel.e");
  // Parcel.f is the sixth frame and falls outside the key, so replacing it changes nothing.
  EXPECT_EQ(Sig(framework),
            Sig(Replace(framework, "Parcel.f(Parcel.java:6)", "Other.g(O.java:1)")));
  // Parcel.a is the first of the five, so renaming it must give another signature.
  EXPECT_NE(Sig(framework), Sig(Replace(framework, "Parcel.a(", "Parcel.z(")));

  // In-app frames come first; the key holds no file or line.
  const auto jp = ParseBlock(kJavaCaused);
  ASSERT_TRUE(jp);
  // The frames Objects.requireNonNull and Activity.performCreate are missing although there is
  // room for five: once the package has frames, others do not fill the remaining places.
  EXPECT_EQ(SignatureKey(*jp, kPackage),
            "java.lang.NullPointerException\ncom.example.app.ui.Adapter.bind\n"
            "com.example.app.MainActivity.onCreate");
  // Renumbered lambdas and synthetic classes group together.
  EXPECT_EQ(Sig(kKotlinLambdas),
            Sig(Replace(Replace(Replace(kKotlinLambdas, "lambda$0", "lambda$3"),
                                "ExternalSyntheticLambda3", "ExternalSyntheticLambda9"),
                        "Lambda$17/0x0000000801234", "Lambda$2/0x00000008aaaa")));
}

TEST(SignatureTest, NativeAndAnr) {
  const auto np = ParseBlock(kAbortNative);
  ASSERT_TRUE(np);
  // The abort frame is gone, while the frame without a function name still takes part in the key.
  EXPECT_EQ(SignatureKey(*np, "com.example.game"),
            "SIGABRT\nlibgame.so!Assets::load()\nlibgame.so!");
  const std::string native = Sig(kNative, "com.example.game");
  // The address and the offset within the function move with every rebuild, so neither may reach
  // the key.
  EXPECT_EQ(native, Sig(Replace(Replace(kNative, "000000000004a6f8", "000000000004b000"),
                                "draw(int)+24", "draw(int)+32"),
                        "com.example.game"));
  EXPECT_NE(native, Sig(Replace(kNative, "(SIGSEGV)", "(SIGBUS)"), "com.example.game"));
  // Loop::tick is the second frame, which shows that the key goes deeper than the top of the
  // stack.
  EXPECT_NE(native, Sig(Replace(kNative, "Loop::tick()", "Loop::run()"), "com.example.game"));

  const auto ap = ParseBlock(kAnr);
  ASSERT_TRUE(ap);
  // Traced through the reason: "5b1a2f0" disappears as a hex run, "u0" becomes "u", "t12" becomes
  // "t" and "5001ms" becomes "ms". The spaces around the removed parts stay, hence "{ u".
  EXPECT_EQ(SignatureKey(*ap, kPackage),
            "Input dispatching timed out (ActivityRecord{ u com.example.app/.MainActivity t}, "
            "Waited ms for MotionEvent)\ncom.example.app/.MainActivity");
  const std::string anr = Sig(kAnr);
  // "c0ffee1" is a hex run like the record id it replaces, so both texts reduce to the same
  // reason.
  EXPECT_EQ(anr, Sig(Replace(Replace(kAnr, "5b1a2f0", "c0ffee1"), "5001ms", "5230ms")));
  EXPECT_NE(anr, Sig(Replace(kAnr, "Input dispatching timed out", "Broadcast of Intent")));
  // The parenthesised component occurs first in the "ANR in" line, so only the activity changes
  // and the reason stays as it was.
  EXPECT_NE(anr,
            Sig(Replace(kAnr, "(com.example.app/.MainActivity)", "(com.example.app/.Settings)")));
  EXPECT_NE(anr, Sig(kJavaCaused));
}

TEST(NormaliseJavaFrameTest, Table) {
  // Suffixes after a lambda marker go even when they are not numbers, as in "B$x7Y" or "Xy_z". The
  // number of an anonymous class, "a.B$1", stays because it is part of an ordinary class name, and
  // a frame without a dot passes through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.B.c", "a.B.c"},
      {"a.B$$Lambda$12/0x0000000800c4.run", "a.B$$Lambda.run"},
      {"a.B$$Lambda$B$x7Y.run", "a.B$$Lambda.run"},
      {"a.B$$ExternalSyntheticLambda0.accept", "a.B$$ExternalSynthetic.accept"},
      {"a.B$$ExternalSyntheticOutline1.m", "a.B$$ExternalSynthetic.m"},
      {"a.B.lambda$onCreate$0", "a.B.lambda$onCreate"},
      {"a.B.onCreate$lambda$2", "a.B.onCreate$lambda"},
      {"a.B.onCreate$lambda-2", "a.B.onCreate$lambda"},
      {"a.B.$r8$lambda$Xy_z", "a.B.$r8$lambda"},
      {"a.B$1.run", "a.B$1.run"},
      {"main", "main"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormaliseJavaFrame(in), want) << in;
}

// An app whose code lives outside its package name (here com.ltqh.qh under com.xhqhtz.jrxx):
// its own frames under the framework's of two Android versions.
std::string OutsidePackageBlock(std::string_view framework) {
  // The framework lines land below three app frames, as the fourth frame onwards. A top five
  // therefore takes in the first two of them.
  return "// CRASH: com.xhqhtz.jrxx (pid 311)\n"
         "// Short Msg: java.lang.NullPointerException\n"
         "// Long Msg: java.lang.NullPointerException: null\n"
         "// java.lang.NullPointerException: null\n"
         "// \tat com.ltqh.qh.ui.ListFragment.onItem(ListFragment.java:88)\n"
         "// \tat com.ltqh.qh.ui.ListFragment.lambda$onCreate$2(ListFragment.java:41)\n"
         "// \tat "
         "com.ltqh.qh.ui.ListFragment$$ExternalSyntheticLambda1.onClick(D8$$SyntheticClass:0)\n" +
         std::string(framework) + "// \n";
}

TEST(SignatureV2Test, AppFramesOutsideThePackageNameHoldAcrossAndroidVersions) {
  // The fourth frame, View.performClick, is the same in both stacks. The fifth is
  // View$PerformClick.run here and View.performClickInternal in the other, and that alone
  // separates the v1 signatures.
  const auto android7 = ParseBlock(
      OutsidePackageBlock("// \tat android.view.View.performClick(View.java:5637)\n"
                          "// \tat android.view.View$PerformClick.run(View.java:22429)\n"
                          "// \tat android.os.Handler.handleCallback(Handler.java:751)\n"));
  const auto android13 = ParseBlock(OutsidePackageBlock(
      "// \tat android.view.View.performClick(View.java:7506)\n"
      "// \tat android.view.View.performClickInternal(View.java:7483)\n"
      "// \tat com.android.internal.os.ZygoteInit.main(ZygoteInit.java:1000)\n"));
  ASSERT_TRUE(android7 && android13);
  constexpr std::string_view kApp = "com.xhqhtz.jrxx";
  // v1 finds no frame of the package, takes the top five, and so the framework's.
  EXPECT_NE(Signature(*android7, kApp), Signature(*android13, kApp));
  EXPECT_EQ(SignatureV2(*android7, kApp), SignatureV2(*android13, kApp));
  // Three frames and no more: the platform's are filtered out and not used to fill up to five. The
  // lambda frames appear in normalised form, without their numbers.
  EXPECT_EQ(SignatureKeyV2(*android7, kApp),
            "java.lang.NullPointerException\ncom.ltqh.qh.ui.ListFragment.onItem\n"
            "com.ltqh.qh.ui.ListFragment.lambda$onCreate\n"
            "com.ltqh.qh.ui.ListFragment$$ExternalSynthetic.onClick");
  const std::string v2 = SignatureV2(*android7, kApp);
  EXPECT_TRUE(v2.starts_with("v2-") && v2.size() == 19u) << v2;

  // The package's own frames still come first; a stack of platform frames only keys as in v1;
  // native and ANR keys are v1's.
  const auto own = ParseBlock(kJavaCaused);
  ASSERT_TRUE(own);
  EXPECT_EQ(SignatureKeyV2(*own, kPackage), SignatureKey(*own, kPackage));
  // With no framework lines and com.ltqh.qh as the package, all three frames are the package's
  // own, so v1 and v2 choose the same ones.
  const auto framework_only = ParseBlock(OutsidePackageBlock(""));
  ASSERT_TRUE(framework_only);
  EXPECT_EQ(SignatureKeyV2(*framework_only, "com.ltqh.qh"),
            SignatureKey(*framework_only, "com.ltqh.qh"));
  // The package passed here is not the one kNative crashed in, and the two keys still have to
  // agree.
  for (const auto& text : {kNative, kAnr}) {
    const auto p = ParseBlock(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(SignatureKeyV2(*p, kPackage), SignatureKey(*p, kPackage));
  }
  // Five frames from different platform namespaces stand above the only other one. Loader.load is
  // sixth, so it is reached only if the platform frames are removed before the limit of five
  // applies.
  const auto hooked = ParseBlock(
      "// CRASH: com.example.app (pid 1)\n// Short Msg: java.lang.IllegalStateException\n"
      "// java.lang.IllegalStateException: x\n"
      "// \tat de.robv.android.xposed.XposedBridge.invokeOriginalMethodNative(Native Method)\n"
      "// \tat kotlinx.coroutines.DispatchedTask.run(DispatchedTask.kt:108)\n"
      "// \tat com.google.android.gms.tasks.zzc.run(Unknown Source:2)\n"
      "// \tat org.apache.http.impl.client.AbstractHttpClient.execute(AbstractHttpClient.java:5)\n"
      "// \tat dalvik.system.NativeStart.main(Native Method)\n"
      "// \tat com.thirdparty.sdk.Loader.load(Loader.java:9)\n");
  ASSERT_TRUE(hooked);
  EXPECT_EQ(SignatureKeyV2(*hooked, "com.example.app"),
            "java.lang.IllegalStateException\ncom.thirdparty.sdk.Loader.load");
}

TEST(KindTest, Names) {
  // The names are matched exactly, including case: "ANR", the text ParseBlock puts in exception,
  // is not a kind name.
  EXPECT_EQ(KindOf("crash"), Kind::kCrash);
  EXPECT_EQ(KindOf("anr"), Kind::kAnr);
  EXPECT_FALSE(KindOf("ANR"));
  EXPECT_FALSE(KindOf(""));
  EXPECT_EQ(KindName(Kind::kAnr), "anr");
}

}  // namespace
}  // namespace crashes
