#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/captured_file.h"

namespace kesh {
namespace {

// Collects what a FlagSet writes.
using Output = testing::CapturedFile;

struct ParseCase {
  std::vector<std::string> args;
  std::string runtime;  // after parsing
  bool verbose;
  int64_t n;
  Duration wait;
  std::vector<std::string> rest;
  std::string error;  // "" for success
};

TEST(FlagSet, ParsesLikeGo) {
  const ParseCase cases[] = {
      {{}, "", false, 0, 5 * kSecond, {}, ""},
      {{"--runtime", "codex"}, "codex", false, 0, 5 * kSecond, {}, ""},
      {{"-runtime=codex", "-verbose"}, "codex", true, 0, 5 * kSecond, {}, ""},
      {{"--runtime=", "x"}, "", false, 0, 5 * kSecond, {"x"}, ""},
      {{"-verbose=false", "-n", "0x10", "-wait=1m"}, "", false, 16, kMinute, {}, ""},
      // A switch never takes the next argument as its value.
      {{"-verbose", "false"}, "", true, 0, 5 * kSecond, {"false"}, ""},
      // Parsing stops at the first argument that is not a flag; "-" is not one.
      {{"Stop", "--runtime", "codex"}, "", false, 0, 5 * kSecond, {"Stop", "--runtime", "codex"}, ""},
      {{"-", "-verbose"}, "", false, 0, 5 * kSecond, {"-", "-verbose"}, ""},
      {{"--", "-verbose"}, "", false, 0, 5 * kSecond, {"-verbose"}, ""},
      // The value of a text flag may itself begin with a dash.
      {{"-runtime", "-verbose"}, "-verbose", false, 0, 5 * kSecond, {}, ""},
      {{"-bogus"}, "", false, 0, 5 * kSecond, {}, "flag provided but not defined: -bogus"},
      {{"---x"}, "", false, 0, 5 * kSecond, {}, "bad flag syntax: ---x"},
      {{"-=x"}, "", false, 0, 5 * kSecond, {}, "bad flag syntax: -=x"},
      {{"-runtime"}, "", false, 0, 5 * kSecond, {}, "flag needs an argument: -runtime"},
      {{"-verbose=maybe"}, "", false, 0, 5 * kSecond, {},
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-n", "x"}, "", false, 0, 5 * kSecond, {}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "", false, 0, 5 * kSecond, {},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-wait", "soon"}, "", false, 0, 5 * kSecond, {},
       "invalid value \"soon\" for flag -wait: parse error"},
      // Two dashes typed are two dashes named.
      {{"--bogus"}, "", false, 0, 5 * kSecond, {}, "flag provided but not defined: --bogus"},
      {{"--bogus=1"}, "", false, 0, 5 * kSecond, {}, "flag provided but not defined: --bogus"},
      {{"--runtime"}, "", false, 0, 5 * kSecond, {}, "flag needs an argument: --runtime"},
      {{"--verbose=maybe"}, "", false, 0, 5 * kSecond, {},
       "invalid boolean value \"maybe\" for --verbose: parse error"},
      {{"--n", "x"}, "", false, 0, 5 * kSecond, {}, "invalid value \"x\" for flag --n: parse error"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Output out;
    FlagSet fs("hook", out.file());
    std::string* runtime = fs.String("runtime", "", "claude_code | codex");
    bool* verbose = fs.Bool("verbose", false, "report");
    int64_t* n = fs.Int("n", 0, "count");
    Duration* wait = fs.Dur("wait", 5 * kSecond, "how long");
    Status st = fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      // The error line comes first, then the usage.
      EXPECT_EQ(out.text().rfind(c.error + "\nUsage of hook:\n", 0), 0u) << out.text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*runtime, c.runtime);
    EXPECT_EQ(*verbose, c.verbose);
    EXPECT_EQ(*n, c.n);
    EXPECT_EQ(*wait, c.wait);
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(out.text(), "");
  }
}

TEST(FlagSet, HelpPrintsUsageInGoLayout) {
  for (const char* arg : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(arg);
    Output out;
    FlagSet fs("hook", out.file());
    fs.String("runtime", "", "claude_code | codex");
    fs.Bool("verbose", false, "report what was spooled, on stderr (for testing the install)");
    fs.Bool("q", false, "quiet");
    fs.String("dir", "/tmp", "a `folder` to use");
    fs.Dur("wait", 90 * kSecond, "how long\nto wait");
    Status st = fs.Parse({arg, "-runtime", "codex"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrHelp));
    EXPECT_EQ(out.text(),
              "Usage of hook:\n"
              "  -dir folder\n"
              "    \ta folder to use (default \"/tmp\")\n"
              "  -q\tquiet\n"
              "  -runtime string\n"
              "    \tclaude_code | codex\n"
              "  -verbose\n"
              "    \treport what was spooled, on stderr (for testing the install)\n"
              "  -wait duration\n"
              "    \thow long\n"
              "    \tto wait (default 1m30s)\n");
  }
}

// Under a TwoDashUsage every entry takes two dashes, the layout otherwise
// the same; without one, one dash again.
TEST(FlagSet, TwoDashUsageSpellsEveryEntryWithTwoDashes) {
  FlagSet fs("hook", nullptr);
  fs.Bool("q", false, "quiet");
  fs.String("runtime", "", "claude_code | codex");
  {
    TwoDashUsage two;
    EXPECT_EQ(fs.Defaults(), "  --q\tquiet\n  --runtime string\n    \tclaude_code | codex\n");
  }
  EXPECT_EQ(fs.Defaults(), "  -q\tquiet\n  -runtime string\n    \tclaude_code | codex\n");
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  Output out;
  FlagSet fs("x", out.file());
  bool* help = fs.Bool("help", false, "show help");
  ASSERT_TRUE(fs.Parse({"--help"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(out.text(), "");
}

TEST(FlagSet, AListFlagCollectsTrimmedValuesAcrossParses) {
  Output out;
  FlagSet fs("ask", out.file());
  std::vector<std::string>* refs = fs.List("ref", "a file (repeatable)");
  fs.Bool("json", false, "as JSON");
  ASSERT_TRUE(fs.Parse({"--ref", " a.md ", "-ref=", "--ref", "  ", "agent"}));
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"agent"});
  // A second parse with the same set appends to what the first kept.
  ASSERT_TRUE(fs.Parse({"-ref=b.md", "question"}));
  EXPECT_EQ(*refs, (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(fs.Names(), (std::vector<std::string>{"json", "ref"}));
  EXPECT_EQ(fs.Defaults(), "  -json\n    \tas JSON\n  -ref value\n    \ta file (repeatable)\n");
  EXPECT_EQ(out.text(), "");
}

// A hidden alias sets its target in every spelling the target takes, and
// stays out of the names and the usage.
TEST(FlagSet, AnAliasParsesAsItsTargetAndIsNotListed) {
  struct Case {
    std::vector<std::string> args;
    bool at_login;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {{"-launchd"}, true, ""},
      {{"--launchd"}, true, ""},
      {{"--launchd=true"}, true, ""},
      {{"--at-login", "--launchd=false"}, false, ""},
      {{"--launchd=maybe"}, false, "invalid boolean value \"maybe\" for --launchd: parse error"},
      {{"--launch"}, false, "flag provided but not defined: --launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    Output out;
    FlagSet fs("daemon", out.file());
    bool* at_login = fs.Bool("at-login", false, "started at login");
    fs.Alias("launchd", "at-login");
    fs.Alias("nothing", "no-such-flag");  // a missing target defines nothing
    const Status st = fs.Parse(c.args);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(*at_login, c.at_login);
    EXPECT_EQ(fs.Names(), std::vector<std::string>{"at-login"});
    EXPECT_EQ(fs.Defaults(), "  -at-login\n    \tstarted at login\n");
  }
  Output out;
  FlagSet fs("daemon", out.file());
  fs.Bool("at-login", false, "started at login");
  fs.Alias("nothing", "no-such-flag");
  const Status st = fs.Parse({"--nothing"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "flag provided but not defined: --nothing");
}

// A table of commands lists a set's flags as defined, not in byte order:
// each says whether it takes a value, and an alias which flag it spells,
// after the flags; a flag defined again keeps its first place.
TEST(FlagSet, DefinitionsAreInTheOrderDefinedWithAliasesAfter) {
  FlagSet fs("x", nullptr);
  fs.Bool("zeta", false, "");
  fs.Alias("z", "zeta");
  fs.Int("limit", 25, "");
  fs.Alias("cap", "limit");
  fs.Alias("none", "missing");
  fs.String("alpha", "", "");
  fs.Dur("wait", kSecond, "");
  fs.List("tag", "");
  fs.Bool("limit", true, "");  // defined again: now a switch, its alias too
  using D = FlagSet::Defined;
  const std::vector<D> got = fs.Definitions();
  const std::vector<D> want = {{"zeta", false, ""}, {"limit", false, ""}, {"alpha", true, ""},
                               {"wait", true, ""},  {"tag", true, ""},    {"z", false, "zeta"},
                               {"cap", false, "limit"}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].takes_value, want[i].takes_value);
    EXPECT_EQ(got[i].alias_of, want[i].alias_of);
  }
}

// Only an undefined flag carries the sentinel, and its text is the one a
// verb that reads its own words refuses the same flag with.
TEST(FlagSet, AnUndefinedFlagIsTheSharedRefusal) {
  struct Case {
    std::vector<std::string> args;
    bool undefined;
  } cases[] = {
      {{"--bogus"}, true},
      {{"-bogus=1"}, true},
      {{"--runtime"}, false},
      {{"--verbose=maybe"}, false},
      {{"--help"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagSet fs("x", nullptr);
    fs.String("runtime", "", "r");
    fs.Bool("verbose", false, "v");
    Status st = fs.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(Is(st.error(), kErrFlagNotDefined), c.undefined);
    if (c.undefined) {
      EXPECT_EQ(st.error().text(), FlagNotDefined(c.args[0]));
    }
  }
}

TEST(UnknownFlagRefusal, NamesTheFlagAsTypedAndWhereTheUsageIs) {
  static constexpr std::string_view kSwitches[] = {"--dry-run", "-n"};
  const std::string run = "Run \"kesh plan answer --help\" for the usage.\n";
  struct Case {
    std::string typed;
    std::string first;  // the line before the usage line
  } cases[] = {
      {"--bogus", "kesh plan answer: flag provided but not defined: --bogus\n"},
      {"-x", "kesh plan answer: flag provided but not defined: -x\n"},
      // A value given with the flag is not part of its name.
      {"--via-door=a=b", "kesh plan answer: flag provided but not defined: --via-door\n"},
      // A switch the command takes is defined: it is the value that is wrong.
      {"--dry-run=yes", "kesh plan answer: --dry-run takes no value\n"},
      {"-n=1", "kesh plan answer: -n takes no value\n"},
      {"--dry-run-x", "kesh plan answer: flag provided but not defined: --dry-run-x\n"},
      {"--dry-run", "kesh plan answer: flag provided but not defined: --dry-run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(UnknownFlagRefusal("kesh plan answer", c.typed, kSwitches), c.first + run);
  }
  EXPECT_EQ(UnknownFlagRefusal("kesh plan answer", "--dry-run=yes"),
            "kesh plan answer: flag provided but not defined: --dry-run\n" + run);
  EXPECT_EQ(UsageRefusal("kesh x", "invalid boolean value \"2\" for --json"),
            "kesh x: invalid boolean value \"2\" for --json\nRun \"kesh x --help\" for the usage.\n");
}

}  // namespace
}  // namespace kesh
