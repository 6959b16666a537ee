/*
 * Reads text options from an argument list into a map of declared flags and renders the usage text
 * from the same map. Declarations come first, then Parse overwrites the values, and Get and Args
 * give the results.
 */
#include "platform/flags/flags.hpp"

#include <cstddef>
#include <utility>

#include "platform/text/quote.hpp"

namespace flags {

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

void FlagSet::String(std::string name, std::string default_value, std::string usage) {
  // Braced initialisers run left to right, so the copy into value is made before default_value is
  // moved from.
  Flag flag{default_value, std::move(default_value), std::move(usage)};
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

std::string FlagSet::Get(std::string_view name) const {
  const auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << line << '\n' << Usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is an operand: it ends the options and stays in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      minuses = 2;
    }
    std::string name = arg.substr(minuses);
    // "---env" leaves "-env" after two minuses and "-=x" leaves "=x"; neither can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    bool has_value = false;
    std::string value;
    // The first "=" splits, so "env=a=b" gives the name "env" and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached after the lookup failed, so a declared flag named "h" or "help" takes precedence
      // over the built-in help.
      if (name == "h" || name == "help") {
        err << Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // Without "=", the next argument is the value whatever it looks like.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    it->second.value = std::move(value);
  }
  // Set on success alone: after kHelp or kError the rest is unchanged, while flags read before the
  // stop keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t";
    // Continuation lines of a multi-line help text keep the indentation.
    for (const char c : flag.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!flag.default_value.empty()) out += " (default " + text::Quote(flag.default_value) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace flags
