// The flag parser. Input: arguments separated by NUL bytes; the first one is also the default
// of a declared option, so the usage text quotes any bytes.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flags/flags.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapMeter meter(size);
  std::vector<std::string> args;
  // The pieces are copied into strings. args.front() below needs at least one of them, also for
  // empty input.
  for (std::string_view part : fuzz::Split(fuzz::AsText(data, size), '\0')) {
    args.emplace_back(part);
  }

  flags::FlagSet set("monkey-service");
  set.String("env", "test", "the environment: test or prod");
  set.String("addr", "", "listen address\nwith a second line");
  set.String("x", args.front(), "an option whose default is the first argument");
  // Read before Parse, which may replace the values; the kOk case compares against them.
  const std::vector<std::string> defaults = {set.Get("env"), set.Get("addr"), set.Get("x")};
  std::ostringstream err;
  const auto outcome = set.Parse(args, err);
  const std::string usage = set.Usage();
  // rfind with position 0 can match only at the start, so it serves as a prefix test.
  fuzz::Check(usage.rfind("Usage of monkey-service:\n", 0) == 0, "usage without its head line");

  switch (outcome) {
    case flags::FlagSet::Outcome::kOk: {
      fuzz::Check(err.str().empty(), "success with output");
      const auto& rest = set.Args();
      // With 5 arguments and 2 remaining, these must equal the fourth and fifth. The size is
      // compared first, as it keeps the iterator arithmetic inside `args`.
      fuzz::Check(
          rest.size() <= args.size() &&
              std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())),
          "the remaining arguments are no tail of the arguments");
      // Each value is its default or came from an argument, whole or after "=".
      const char* names[] = {"env", "addr", "x"};
      for (int k = 0; k < 3; ++k) {
        const std::string value = set.Get(names[k]);
        // A value equal to its default needs no source, whether or not an argument set it.
        if (value == defaults[static_cast<std::size_t>(k)]) continue;
        bool found = false;
        for (const std::string& a : args) {
          // The split is at the first "=", so "-x=a=b" accounts for the value "a=b". A value given
          // separately, as in "-env prod", matches a whole argument.
          const std::size_t eq = a.find('=');
          found = found || a == value ||
                  (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0);
        }
        fuzz::Check(found, "a value from nowhere");
      }
      break;
    }
    case flags::FlagSet::Outcome::kHelp:
      fuzz::Check(err.str() == usage, "help without exactly the usage text");
      break;
    case flags::FlagSet::Outcome::kError: {
      const std::string text = err.str();
      // The strict comparison demands some text in front of the usage, and the usage must be the
      // very end of the output.
      fuzz::Check(text.size() > usage.size() &&
                      text.compare(text.size() - usage.size(), usage.size(), usage) == 0,
                  "error without the usage text after it");
      // Just the openings are compared, because what follows them depends on the fuzzed arguments.
      fuzz::Check(text.rfind("bad flag syntax: ", 0) == 0 ||
                      text.rfind("flag provided but not defined: -", 0) == 0 ||
                      text.rfind("flag needs an argument: -", 0) == 0,
                  "unknown error line");
      break;
    }
  }
  return 0;
}
