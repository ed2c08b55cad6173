/*
 * Parses command-line flags into values the set owns, and writes the usage and the refusals.
 * Defining a flag puts its value in a heap-held Flag and hands out a pointer into it; Parse then
 * copies the arguments and takes them from the front, one flag per ParseOne, writing into that
 * same storage. Parse errors other than a request for help go through Failf, which both prints and
 * returns them. Two process-wide atomics change the output of every set: one picks the dashes of
 * the listings, the other the shape of the refusals.
 */
#include "base/flags.h"

#include <atomic>
#include <variant>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh {

namespace {

// How many TwoDashUsage live.
std::atomic<int> two_dash_usages{0};
// The program a set's refusals name, or null for the bare error line.
std::atomic<const char*> refusal_program{nullptr};

}  // namespace

std::string FlagNotDefined(std::string_view typed) {
  // Without a "=", find gives npos and substr keeps the whole word; "--x=a=b" is cut at the first
  // "=" to "--x".
  return "flag provided but not defined: " + std::string(typed.substr(0, typed.find('=')));
}

std::string UsageRefusal(std::string_view command, std::string_view problem) {
  std::string text(command);
  text += ": ";
  text += problem;
  text += "\nRun \"";
  text += command;
  text += " --help\" for the usage.\n";
  return text;
}

std::string UnknownFlagRefusal(std::string_view command, std::string_view typed,
                               std::span<const std::string_view> switches) {
  const std::string_view name = typed.substr(0, typed.find('='));
  for (std::string_view s : switches) {
    // The name is shorter than the typed word only when a "=" was found. "--dry-run=yes" (9 of 13
    // characters) can match a switch here; a bare "--dry-run" goes on to the refusal below even
    // when it is listed.
    if (name.size() < typed.size() && s == name) return UsageRefusal(command, std::string(name) + " takes no value");
  }
  return UsageRefusal(command, FlagNotDefined(typed));
}

void SetRefusalProgram(const char* program) { refusal_program.store(program); }
const char* RefusalProgram() { return refusal_program.load(); }

std::string FlagSet::Command() const {
  const char* program = refusal_program.load();
  std::string command = program != nullptr ? program : "";
  // The space goes in only between two parts: "kesh" and "sessions" give "kesh sessions", while a
  // set with no program named gives "sessions" alone.
  if (!name_.empty()) command += (command.empty() ? "" : " ") + name_;
  return command;
}

// A count rather than a switch, so that with nested instances the two dashes last until the
// outermost is gone.
TwoDashUsage::TwoDashUsage() { two_dash_usages.fetch_add(1); }
TwoDashUsage::~TwoDashUsage() { two_dash_usages.fetch_sub(1); }

// The alternative held by value is the flag's type. It is chosen when the flag is defined, and Set
// only assigns within it, because the typed pointers handed out point into that alternative.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_text;  // the default as Set would read it back
  std::variant<std::string, bool, int64_t, Duration, std::vector<std::string>> value;

  bool IsBool() const { return std::holds_alternative<bool>(value); }

  // Sets the value from its text; the error text is the set's own
  // ("parse error" and the like).
  Status Set(std::string_view s) {
    if (auto* v = std::get_if<std::string>(&value)) {
      *v = std::string(s);
    } else if (auto* b = std::get_if<bool>(&value)) {
      // Parsed into a result first, so a bad text leaves the earlier value as it was.
      Result<bool> r = ParseBool(s);
      if (!r) return Fail(Code::kInvalidArgument, "parse error");
      *b = *r;
    } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
      // A list grows with each use instead of being replaced, and a blank value is dropped without
      // an error.
      if (std::string_view t = TrimSpace(s); !t.empty()) list->emplace_back(t);
    } else if (auto* i = std::get_if<int64_t>(&value)) {
      // Base 0 lets the prefix choose the base: "0x10" gives 16.
      Result<int64_t> r = ParseInt(s, 0, 64);
      if (!r)
        return Fail(Code::kInvalidArgument,
                    Is(r.error(), kErrRange) ? "value out of range" : "parse error");
      *i = *r;
    } else {
      // Whatever is left is taken to be a Duration; a type added to the variant needs its own
      // branch above, or the std::get below throws.
      Result<Duration> r = ParseDuration(s);
      if (!r) return Fail(Code::kInvalidArgument, "parse error");
      std::get<Duration>(value) = *r;
    }
    return Ok();
  }

  // A back-quoted word in the usage names the value.
  std::pair<std::string, std::string> NameAndUsage() const {
    // "a `folder` to use" gives the name "folder" and the usage "a folder to use". With no closing
    // back quote the usage stays unchanged and the name comes from the type.
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        std::string shown = usage.substr(0, open) + usage.substr(open + 1, close - open - 1) +
                            usage.substr(close + 1);
        return {usage.substr(open + 1, close - open - 1), shown};
      }
    }
    // Stays empty for a switch, so that Defaults shows no value name after it.
    std::string kind;
    if (std::holds_alternative<std::string>(value)) kind = "string";
    if (std::holds_alternative<int64_t>(value)) kind = "int";
    if (std::holds_alternative<Duration>(value)) kind = "duration";
    if (std::holds_alternative<std::vector<std::string>>(value)) kind = "value";
    return {kind, usage};
  }

  // Judged by def_text, not by value, which parsing may already have changed when the usage is
  // printed. A list never sets def_text, so it never shows a default.
  bool DefaultIsZero() const {
    if (std::holds_alternative<std::string>(value)) return def_text.empty();
    if (std::holds_alternative<bool>(value)) return def_text == "false";
    if (std::holds_alternative<int64_t>(value)) return def_text == "0";
    if (std::holds_alternative<std::vector<std::string>>(value)) return def_text.empty();
    return def_text == "0s";
  }
};

FlagSet::FlagSet(std::string name, std::FILE* output)
    : name_(std::move(name)), output_(output) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  // Moving the unique_ptr into the map does not move the Flag itself, so ref stays good after the
  // insertion.
  Flag& ref = *flag;
  if (auto it = flags_.find(name); it == flags_.end()) {
    defined_.push_back(name);
  } else {
    // Defined again: its aliases spell the new flag, not the one freed.
    for (auto& [alias, target] : aliases_) {
      // This has to come before the assignment below, which frees the old Flag whose address is
      // compared here.
      if (target == it->second.get()) target = &ref;
    }
  }
  flags_[std::move(name)] = std::move(flag);
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.def_text = def;
  f.value = std::move(def);
  return &std::get<std::string>(f.value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.def_text = def ? "true" : "false";
  // A new Flag holds an empty string; this assignment switches it to a bool, so the pointer can be
  // taken only afterwards. Int, Dur and List depend on the same order.
  f.value = def;
  return &std::get<bool>(f.value);
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.def_text = Itoa(def);
  f.value = def;
  return &std::get<int64_t>(f.value);
}

Duration* FlagSet::Dur(std::string name, Duration def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.def_text = FormatDuration(def);
  f.value = def;
  return &std::get<Duration>(f.value);
}

std::vector<std::string>* FlagSet::List(std::string name, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.value = std::vector<std::string>();
  return &std::get<std::vector<std::string>>(f.value);
}

// The target is looked up among the flags only, so an alias of an alias defines nothing. An alias
// made twice keeps its first place in aliased_ but points to the newer target.
void FlagSet::Alias(std::string alias, std::string_view target) {
  auto it = flags_.find(target);
  if (it == flags_.end()) return;
  if (!aliases_.contains(alias)) aliased_.push_back(alias);
  aliases_[std::move(alias)] = it->second.get();
}

std::vector<FlagSet::Defined> FlagSet::Definitions() const {
  std::vector<Defined> out;
  out.reserve(defined_.size() + aliased_.size());
  // The find needs no check: every name in defined_ was also put in flags_, and nothing is ever
  // taken out of it.
  for (const std::string& name : defined_) out.push_back({name, !flags_.find(name)->second->IsBool(), {}});
  for (const std::string& alias : aliased_) {
    const Flag& target = *aliases_.find(alias)->second;
    out.push_back({alias, !target.IsBool(), target.name});
  }
  return out;
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  out.reserve(flags_.size());
  for (const auto& entry : flags_) out.push_back(entry.first);
  return out;
}

std::string FlagSet::Defaults() const {
  std::string out;
  const std::string_view dashes = two_dash_usages.load() > 0 ? "--" : "-";
  // The map is sorted by name, which gives the listing its order whatever the order of definition.
  for (const auto& [name, flag] : flags_) {
    std::string line = "  " + std::string(dashes) + name;
    auto [kind, usage] = flag->NameAndUsage();
    // The kind must be added before the length is tested: "  -q" has 4 characters (3 + 1 dash) and
    // keeps its usage on the line, while "  -n int" has 8 and does not.
    if (!kind.empty()) line += " " + kind;
    // A one-letter switch keeps its usage on the same line, as Go does.
    line += line.size() <= 3 + dashes.size() ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (!flag->DefaultIsZero()) {
      line += " (default ";
      line += std::holds_alternative<std::string>(flag->value) ? Quote(flag->def_text)
                                                               : flag->def_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::Usage() const {
  if (!output_) return;
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  text += Defaults();
  std::fwrite(text.data(), 1, text.size(), output_);
  std::fflush(output_);
}

// The returned error holds msg alone; the command and the usage hint go only to the output. A set
// with a null output prints nothing and still returns the error.
Error FlagSet::Failf(std::string msg) const {
  if (output_ && refusal_program.load() != nullptr) {
    // The program's one shape of a usage error, not the list of flags.
    const std::string text = UsageRefusal(Command(), msg);
    std::fwrite(text.data(), 1, text.size(), output_);
    std::fflush(output_);
    return Error(Code::kInvalidArgument, std::move(msg));
  }
  if (output_) {
    std::string line = msg + "\n";
    std::fwrite(line.data(), 1, line.size(), output_);
  }
  Usage();
  return Error(Code::kInvalidArgument, std::move(msg));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the element it comes from.
  const std::string s = args_.front();
  // An ordinary word or a lone "-" stays in args_ and becomes the first of Args.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      // The "--" itself is dropped, so Args begins with the word after it.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Errors name the flag as it was typed: "--bogus" stays "--bogus".
  const std::string dashes(minuses, '-');
  // Refuses "---x", whose name would be "-x", and "-=x", whose name would be empty. It comes
  // before the erase, so the bad word is still in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Split at the first "=", so a value may contain more of them. "--runtime=" sets has_value with
  // an empty value, which keeps the next argument from being taken.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  Flag* found = nullptr;
  // Flags are searched first, so a flag hides an alias of the same name.
  if (auto it = flags_.find(name); it != flags_.end()) {
    found = it->second.get();
  } else if (auto alias = aliases_.find(name); alias != aliases_.end()) {
    found = alias->second;
  }
  if (found == nullptr) {
    // Reached only when the set has no flag or alias of this name, which leaves a set free to
    // define its own "help".
    if (name == "help" || name == "h") {
      Usage();
      return Fail(Error(kErrHelp));
    }
    return Fail(Failf(FlagNotDefined(dashes + name)).WithSentinel(kErrFlagNotDefined));
  }
  Flag& flag = *found;
  // Switches are settled before the next argument is looked at: "-verbose false" turns the switch
  // on and leaves "false" in Args.
  if (flag.IsBool()) {
    if (!has_value) value = "true";
    if (Status st = flag.Set(value); !st) {
      if (has_value)
        return Fail(Failf("invalid boolean value " + Quote(value) + " for " + dashes + name + ": " +
                          st.error().text()));
      return Fail(Failf("invalid boolean flag " + name + ": " + st.error().text()));
    }
    return true;
  }
  // The next argument is taken whatever it looks like: "-runtime -verbose" sets runtime to
  // "-verbose".
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return Fail(Failf("flag needs an argument: " + dashes + name));
  if (Status st = flag.Set(value); !st)
    return Fail(Failf("invalid value " + Quote(value) + " for flag " + dashes + name + ": " +
                      st.error().text()));
  return true;
}

// Replaces args_ but resets no value, so a second Parse on the same set adds to its lists and
// keeps earlier settings. The first error ends the loop, and flags read before it stay set.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  while (true) {
    KESH_ASSIGN_OR_RETURN(bool more, ParseOne());
    if (!more) return Ok();
  }
}

}  // namespace kesh
