#pragma once
// Command-line flags parsed the way Go's flag package does with
// ContinueOnError, so every verb reads its flags alike: "-name" and
// "--name", "-name=value" and "-name value" (a switch takes only the "="
// form), "--" ends the flags, and parsing stops at the first argument that
// is not a flag ("-" alone is not one). Errors and the usage text go to the
// set's output in Go's words, the flag spelled as it was typed ("flag
// provided but not defined: --x", then "Usage of <name>:" and the defaults).
//
// A FlagSet owns its values; the pointers it hands out stay valid for its
// lifetime. Not safe for concurrent use.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kesh {

// -h or -help given when no such flag is defined; the usage was printed.
inline constexpr Sentinel kErrHelp{"flag: help requested", Code::kInvalidArgument};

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

  // Parses the flags at the front of args. On a bad flag it writes the error
  // line and the usage to the output and returns the error (its text is the
  // line, e.g. "flag needs an argument: -runtime"); on -h/-help it writes
  // the usage and returns kErrHelp.
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the defaults.
  void Usage() const;
  // Go's PrintDefaults: one entry per flag in name order.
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
  std::vector<std::string> args_;
};

// While one lives, every flag set's usage (Usage, Defaults) names its flags
// with two dashes ("  --quiet") instead of Go's one: for a program that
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
