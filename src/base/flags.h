#pragma once
// Command-line flags, parsed alike by every verb (a refusal is returned,
// never an exit): "-name" and
// "--name", "-name=value" and "-name value" (a switch takes only the "="
// form), "--" ends the flags, and parsing stops at the first argument that
// is not a flag ("-" alone is not one). Errors and the usage text go to the
// set's output in these words, the flag spelled as it was typed ("flag
// provided but not defined: --x", then "Usage of <name>:" and the defaults).
//
// A FlagSet owns its values; the pointers it hands out stay valid for its
// lifetime. Not safe for concurrent use.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kesh {

// -h or -help given when no such flag is defined; the usage was printed.
inline constexpr Sentinel kErrHelp{"flag: help requested", Code::kInvalidArgument};
// A flag the set does not define; the error's text is FlagNotDefined's.
inline constexpr Sentinel kErrFlagNotDefined{"flag provided but not defined", Code::kInvalidArgument};

// The words a flag set refuses a flag it does not define with, the flag
// named as typed up to any "=value": "flag provided but not defined: --x".
std::string FlagNotDefined(std::string_view typed);

// A command's refusal of a wrong use, in the form every verb of the program
// gives: "<command>: <problem>", then the line that says where the usage is,
// "Run \"<command> --help\" for the usage.", each ending in a newline.
std::string UsageRefusal(std::string_view command, std::string_view problem);

// UsageRefusal of a flag command does not take, the flag named as typed up
// to any "=value": the one refusal of an unknown flag, for the verbs a flag
// set reads and those that read their own words alike ("kesh ask: flag
// provided but not defined: --bogus"). A word that gives one of the
// command's switches a value ("--dry-run=1" among switches "--dry-run") is
// refused as "--dry-run takes no value" instead: the switch is defined.
std::string UnknownFlagRefusal(std::string_view command, std::string_view typed,
                               std::span<const std::string_view> switches = {});

// Names the program whose usage errors every flag set then writes in the
// program's one shape (UsageRefusal of "<program> <set name>" and the error,
// e.g. "kesh sessions: invalid value \"abc\" for flag --limit: parse
// error" and the line that says where the usage is) instead of the bare
// error line and list of flags; null restores those. program must outlive every
// set. Set once, before the sets are used.
void SetRefusalProgram(const char* program);
// The program SetRefusalProgram named; null when none is.
const char* RefusalProgram();

class FlagSet {
 public:
  // Errors and usage are written to output (not owned; must outlive the set).
  explicit FlagSet(std::string name, std::FILE* output = stderr);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  Duration* Dur(std::string name, Duration def, std::string usage);
  // A repeatable text flag: each value given is trimmed and appended unless
  // blank. Its usage names the value "value", as Go does for a Var.
  std::vector<std::string>* List(std::string name, std::string usage);

  // A hidden second spelling of the defined flag target: parsed as target
  // (errors name it as typed), left out of Names and Defaults. For a caller
  // outside our control that passes another word.
  void Alias(std::string alias, std::string_view target);

  // The names of the defined flags, in byte order.
  std::vector<std::string> Names() const;

  // One flag as a table of commands names it: a switch takes no value; an
  // alias names the flag it is a hidden spelling of.
  struct Defined {
    std::string name;
    bool takes_value = false;
    std::string alias_of;  // empty unless hidden
  };
  // The defined flags in the order they were defined, then the aliases in
  // the order they were made.
  std::vector<Defined> Definitions() const;

  // Parses the flags at the front of args. On a bad flag it writes the error
  // line and the usage to the output and returns the error (its text is the
  // line, e.g. "flag needs an argument: -runtime"); on -h/-help it writes
  // the usage and returns kErrHelp.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the defaults.
  void Usage() const;
  // The command a refusal names: the program SetRefusalProgram named, if
  // any, and the set's name.
  std::string Command() const;
  // The flags' listing: one entry per flag in name order.
  std::string Defaults() const;

 private:
  struct Flag;
  Flag& Define(std::string name, std::string usage);
  // True when a flag was consumed; false at the end of the flags.
  Result<bool> ParseOne();
  Error Failf(std::string msg) const;

  std::string name_;
  std::FILE* output_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, Flag*, std::less<>> aliases_;  // into flags_
  std::vector<std::string> defined_;                   // names, as defined
  std::vector<std::string> aliased_;                   // alias names, as made
  std::vector<std::string> args_;
};

// Defines one command's flags on a set: for a table of commands that takes
// each command's flag list from the definitions its parser uses.
using DefineFlagsFn = void (*)(FlagSet& fs);

// The DefineFlagsFn of a function that defines a command's flags on a set
// and returns what the command reads them through.
template <auto Define>
void DefineFlagsOf(FlagSet& fs) {
  (void)Define(fs);
}

// While one lives, every flag set's usage (Usage, Defaults) names its flags
// with two dashes ("  --quiet") instead of one: for a program that
// shows a set's usage in its own spelling. Made and dropped on one thread
// while no other writes a usage.
class TwoDashUsage {
 public:
  TwoDashUsage();
  ~TwoDashUsage();
  TwoDashUsage(const TwoDashUsage&) = delete;
  TwoDashUsage& operator=(const TwoDashUsage&) = delete;
};

}  // namespace kesh
