#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

/// A set of text options read from a command line: "-name value", "-name=value", with one or
/// two leading minus signs; -h/-help ask for the usage text.
class FlagSet {
 public:
  /// `program_name` is shown in the usage text's first line exactly as given.
  explicit FlagSet(std::string program_name);

  /// Declares a text option with its default and help text; a second declaration of the same
  /// name replaces the first.
  void String(std::string name, std::string default_value, std::string usage);

  /// The option's current value (its default until Parse sets it); empty for an undeclared name.
  std::string Get(std::string_view name) const;

  enum class Outcome { kOk, kHelp, kError };

  /// Parses args (without the program name) up to the first non-option, a lone "-", or "--".
  /// kHelp: the usage text has been written to `err`. kError: one error line and the usage text
  /// have been written to `err`. The caller exits with status 0 or 2 respectively.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  /// The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  /// The usage text: "Usage of <program>:" and two lines per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string value;
    std::string default_value;
    std::string usage;
  };

  std::string program_name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace flags
