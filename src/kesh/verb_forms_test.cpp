// Every form of the verb table through the built binary: --help and -h
// print the usage on standard output and give 0, an unknown flag is named
// as typed and gives 2, --json is one JSON document where the form prints
// JSON and one sentence where it does not, with a bool value or none, and a flag set's own list of
// flags is the one the table derives from its definitions.

#include "kesh/verb_forms.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "kesh/dispatch.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ProgramResult;

class VerbForms_ : public ::testing::Test {
 protected:
  ProgramResult Kesh(std::vector<std::string> args, const std::vector<std::string>& more_env = {}) {
    args.insert(args.begin(), KESH_BINARY);
    // No daemon answers on this socket: a verb that asks one fails fast.
    std::vector<std::string> env = {"HOME=" + home_.path(), "KESH_STATE_DIR=" + home_.Sub("state"),
                                    "XDG_STATE_HOME=" + home_.Sub("xdg-state"),
                                    "XDG_CONFIG_HOME=" + home_.Sub("xdg-config"), "KESH_SOCKET=" + home_.Sub("no.sock"),
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return kesh::testing::RunProgram(args, env);
  }
  kesh::testing::TempDir home_;
};

std::vector<std::string> FormWords(const VerbForm& f) { return Fields(f.words); }

std::string Say(const std::vector<std::string>& args) {
  return "kesh " + Join(std::span<const std::string>(args), " ");
}

TEST_F(VerbForms_, HelpGoesToStandardOutputAndGivesZero) {
  for (const VerbForm& f : VerbForms()) {
    for (const char* help : {"--help", "-h"}) {
      std::vector<std::string> args = FormWords(f);
      args.push_back(help);
      SCOPED_TRACE(Say(args));
      const ProgramResult r = Kesh(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_GE(kesh::Split(r.out, "\n").size(), 2u) << r.out;
      EXPECT_EQ(r.out.find("Usage of "), std::string::npos) << r.out;
    }
  }
  // After the verb's own words, and for "kesh help <verb>", alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tell", "pm", "--help"}, {"plan", "show", "P-1", "-h"},
        {"help", "agent", "init"}}) {
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
  }
}

// Every form's help has one shape: its synopsis line(s), each naming the
// form as typed (a verb's name its sub-verbs too), the lines that describe
// it, further in; then its flags, when it has any, after "flags:".
TEST_F(VerbForms_, EveryFormsHelpHasTheOneShapeAndNamesTheForm) {
  for (const VerbForm& f : VerbForms()) {
    std::vector<std::string> args = FormWords(f);
    args.push_back("--help");
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string named = "  kesh " + std::string(f.words);
    const auto names = [&](const std::string& line) {
      return line == named || line.starts_with(named + " ");
    };
    const size_t flags_at = r.out.find("\nflags:\n");
    const std::vector<std::string> body = kesh::Split(r.out.substr(0, flags_at), "\n");
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(names(body[0])) << r.out;
    bool described = false;
    bool in_synopsis = false;
    for (const std::string& line : body) {
      if (line.empty()) continue;
      if (line.starts_with("        ")) {
        described = true;
        in_synopsis = false;
        continue;
      }
      // A synopsis wider than the width goes on, further in, on the next.
      if (in_synopsis && line.starts_with("    ")) continue;
      // Past the description, the next synopsis is a sub-verb's, its own
      // description after it.
      EXPECT_TRUE(names(line)) << "a line of neither synopsis nor description: " << line << "\n" << r.out;
      in_synopsis = true;
    }
    EXPECT_TRUE(described) << "no line says what it does\n" << r.out;
    if (flags_at == std::string::npos) continue;
    const std::vector<std::string> flags = kesh::Split(r.out.substr(flags_at + 8), "\n");
    EXPECT_TRUE(flags[0].starts_with("  -")) << r.out;
    for (const std::string& line : flags) {
      if (line.empty()) continue;
      EXPECT_TRUE(line.starts_with("  -") || line.starts_with("    ")) << "not a flag: " << line << "\n" << r.out;
    }
    EXPECT_FALSE(r.out.contains("flag provided but not defined")) << r.out;
  }
}

TEST_F(VerbForms_, AnUnknownFlagIsNamedAsTypedAndGivesTwo) {
  for (const VerbForm& f : VerbForms()) {
    // The hook and the retired verbs answer every word with 0.
    if (f.json == Json::kVerb) continue;
    for (const char* bogus : {"--bogus", "-bogus", "--bogus=1"}) {
      std::vector<std::string> args = FormWords(f);
      args.push_back(bogus);
      SCOPED_TRACE(Say(args));
      const ProgramResult r = Kesh(args);
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_EQ(r.out, "");
      const std::string typed = std::string(bogus).substr(0, std::string(bogus).find('='));
      EXPECT_NE(r.err.find(typed), std::string::npos) << r.err;
      if (typed.starts_with("--")) {
        EXPECT_EQ(r.err.find(" -bogus"), std::string::npos) << r.err;
      }
      // The verbs that read their own flags refuse one alike.
      EXPECT_EQ(r.err, "kesh " + std::string(f.words) + ": flag provided but not defined: " + typed +
                           "\nRun \"kesh " + std::string(f.words) + " --help\" for the usage.\n");
    }
  }
}

// A flag among a verb's own words, where the verb reads them itself, is
// refused in the same two lines.
TEST_F(VerbForms_, AnUnknownFlagAmongTheWordsIsRefusedAlike) {
  struct Case {
    std::vector<std::string> args;
    std::string words;  // the verb the refusal names
  } cases[] = {
      {{"ask", "fenlow", "--bogus", "hi"}, "ask"},
      {{"tell", "pm", "--bogus", "hi"}, "tell"},
      {{"step", "building", "--bogus"}, "step"},
      {{"work", "answer", "T-1", "--bogus", "yes"}, "work answer"},
      {{"work", "fold", "T-1", "--into", "T-2", "--bogus"}, "work fold"},
      {{"plan", "stop", "P-1", "--bogus=x"}, "plan stop"},
      {{"plan", "supply", "P-1/a", "notes.md", "--bogus"}, "plan supply"},
      {{"plan", "check", "P-1", "--bogus"}, "plan check"},
      {{"explore", "shelve", "E-1", "--bogus"}, "explore shelve"},
      {{"outputs", "verdict", "P-1", "--approved", "--bogus"}, "outputs verdict"},
      {{"integrate", "remove", "--bogus"}, "integrate remove"},
      {{"team", "serve", "--migrate", "--bogus"}, "team serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Say(c.args));
    const ProgramResult r = Kesh(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kesh " + c.words + ": flag provided but not defined: --bogus\nRun \"kesh " + c.words +
                         " --help\" for the usage.\n");
  }
}

// The one shape of a usage error: "kesh <words>: <problem>" and the line
// that says where the usage is, on standard error, nothing on standard
// output, 2.
void ExpectUsageError(const ProgramResult& r, std::string_view words) {
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string head = "kesh " + std::string(words) + ": ";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  // Named once: no "kesh work answer: kesh work answer <id>".
  EXPECT_FALSE(r.err.starts_with(head + "kesh " + std::string(words))) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nRun \"kesh " + std::string(words) + " --help\" for the usage.\n")) << r.err;
  EXPECT_EQ(kesh::Split(TrimSpace(r.err), "\n").size(), 2u) << r.err;
  EXPECT_EQ(r.err.find("Usage of "), std::string::npos) << r.err;
}

// The words a form's refusals name: its own, or, for an alias or a sub-verb
// whose usage is its parent's ("log" is "transcript", "strips on" is
// "strips"), those its usage is asked of.
std::string RefusalWords(const VerbForm& f, const std::string& err) {
  if (f.help.ends_with(" --help")) {
    const std::string parent(f.help.substr(0, f.help.size() - 7));
    if (err.starts_with("kesh " + parent + ": ")) return parent;
  }
  return std::string(f.words);
}

// Whether kesh's usage shows words followed by a word the caller must give
// ("kesh reply <message-id> ..."): such a form cannot run bare.
bool SynopsisNeedsAWord(std::string_view words) {
  const std::string head = "  kesh " + std::string(words) + " ";
  for (const std::string& line : kesh::Split(UsageText(), "\n")) {
    // "kesh a b | c <x>" names alternatives; only the first is this form's.
    if (!line.starts_with(head)) continue;
    const char next = line[head.size()];
    if (next == '<' || next == '"') return true;
  }
  return false;
}

// Forms that act on the machine when called bare (serve, install, measure,
// sign in), answered by their own tests.
bool ActsBare(std::string_view words) {
  // "agent new" interviews on a terminal.
  for (std::string_view w : {"daemon", "serve", "mcp", "login", "team serve", "bench", "agent new", "integrate install",
                             "integrate uninstall", "integrate remove", "integrate autostart", "integrate draw"}) {
    if (words == w) return true;
  }
  return false;
}

// Bare, every form answers by the one convention: a verb that groups
// sub-verbs prints its usage on standard output with 0; a form that needs
// words refuses in the one shape with 2; the rest run, and a failure of
// theirs prints nothing on standard output.
TEST_F(VerbForms_, ABareCallIsItsUsageOrAUsageErrorInTheOneShape) {
  for (const VerbForm& f : VerbForms()) {
    if (f.json == Json::kVerb || ActsBare(f.words)) continue;
    const std::vector<std::string> args = FormWords(f);
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    if (f.bare_is_help) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_GE(kesh::Split(r.out, "\n").size(), 2u) << r.out;
      continue;
    }
    if (!f.needs.empty() || SynopsisNeedsAWord(f.words)) {
      ExpectUsageError(r, f.words);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "kesh " + std::string(f.words) + ": missing " + std::string(f.needs));
      continue;
    }
    if (r.exit_code == 2) {
      ExpectUsageError(r, RefusalWords(f, r.err));
    } else if (r.exit_code != 0) {
      EXPECT_EQ(r.out, "") << r.err;
      EXPECT_FALSE(r.err.empty());
    }
  }
  // --json names nothing to act on either.
  ExpectUsageError(Kesh({"scratchpad", "show", "--json"}), "scratchpad show");
  // Bare, kesh itself says what it does.
  const ProgramResult bare = Kesh({});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with("kesh — ")) << bare.out;
}

// Every word is used or refused: a form that takes a count of words,
// given one more (after a flag and its value, where it takes one), refuses
// the extra word in the one shape, 2, before anything runs.
TEST_F(VerbForms_, AWordPastThoseAFormTakesIsAUsageError) {
  int checked = 0;
  for (const VerbForm& f : VerbForms()) {
    if (f.most_words < 0) continue;
    std::vector<std::string> args = FormWords(f);
    for (std::string_view flag : FormFlags(f)) {
      if (!flag.ends_with('=')) continue;
      args.emplace_back(flag.substr(0, flag.size() - 1));
      args.emplace_back("1");
      break;
    }
    for (int i = 0; i <= f.most_words; ++i) args.push_back("extra" + std::to_string(i));
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    ExpectUsageError(r, RefusalWords(f, r.err));
    EXPECT_NE(r.err.find("unexpected \"extra" + std::to_string(f.most_words) + "\""), std::string::npos) << r.err;
    ++checked;
  }
  EXPECT_GE(checked, 40);
  // The words the issue found dropped, and verbs whose own parsers count.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"usage", "daily"}, {"usage", "monthly"}, {"version", "extra"}, {"health", "extra"},
        {"contract-sample", "messages", "extra"}, {"work", "bogus"}, {"plan", "check", "P-1", "P-2"},
        {"team", "bogus"}, {"integrate", "bogus"}, {"goals", "bogus"}}) {
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// "help" as the one word after a form's own shows its help, as --help
// does, for every form; --help=false asks for none and the call runs as
// without it; -V is --version.
TEST_F(VerbForms_, TrailingHelpIsHelpAndAFalseHelpIsNone) {
  for (const VerbForm& f : VerbForms()) {
    std::vector<std::string> args = FormWords(f);
    std::vector<std::string> asked = args;
    args.push_back("help");
    asked.push_back("--help");
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    const ProgramResult want = Kesh(asked);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want.out);
  }
  struct Same {
    std::vector<std::string> args;
    std::vector<std::string> as;
  };
  for (const Same& c : {Same{{"work", "--help=false"}, {"work"}},
                        Same{{"version", "-h=0"}, {"version"}},
                        Same{{"plan", "list", "--help=false", "--json"}, {"plan", "list", "--json"}},
                        Same{{"-V"}, {"--version"}},
                        Same{{"-V", "--json"}, {"--version", "--json"}}}) {
    SCOPED_TRACE(Say(c.args));
    const ProgramResult got = Kesh(c.args);
    const ProgramResult want = Kesh(c.as);
    EXPECT_EQ(got.exit_code, want.exit_code) << got.err;
    // A version's JSON carries the time it was asked at.
    if (c.args.back() != "--json") {
      EXPECT_EQ(got.out, want.out);
    }
    EXPECT_EQ(got.err, want.err);
  }
  const ProgramResult bad = Kesh({"work", "--help=maybe"});
  ExpectUsageError(bad, "work");
  EXPECT_NE(bad.err.find("invalid boolean value \"maybe\" for --help"), std::string::npos) << bad.err;
}

// A flag that takes a value, given none, is refused in the one shape by
// every form that lists one.
TEST_F(VerbForms_, AValueFlagWithoutItsValueIsAUsageError) {
  for (const VerbForm& f : VerbForms()) {
    if (f.json == Json::kVerb || ActsBare(f.words)) continue;
    for (std::string_view flag : FormFlags(f)) {
      if (!flag.ends_with('=')) continue;
      std::vector<std::string> args = FormWords(f);
      args.emplace_back(flag.substr(0, flag.size() - 1));
      SCOPED_TRACE(Say(args));
      const ProgramResult r = Kesh(args);
      ExpectUsageError(r, RefusalWords(f, r.err));
      EXPECT_NE(r.err.find(args.back()), std::string::npos) << r.err;
    }
  }
}

// A value a flag cannot take is refused in the one shape, the value and the
// flag named, never with the bare list of flags.
TEST_F(VerbForms_, ABadFlagValueIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string words;
    std::string says;
  } cases[] = {
      {{"sessions", "--limit", "abc"}, "sessions", "invalid value \"abc\" for flag --limit"},
      {{"sessions", "--live=maybe"}, "sessions", "invalid boolean value \"maybe\" for --live"},
      {{"transcript", "ses_x", "--from", "z"}, "transcript", "invalid value \"z\" for flag --from"},
      {{"outputs", "--limit", "q"}, "outputs", "invalid value \"q\" for flag --limit"},
      {{"ask", "fenlow", "--wait", "soon", "hi"}, "ask", "invalid value \"soon\" for flag --wait"},
      {{"usage", "--window", "fortnight"}, "usage", "\"fortnight\""},
      {{"strips", "--cap", "x"}, "strips", "\"x\" is not a number"},
      {{"bench", "--clicks", "x"}, "bench", "invalid value \"x\" for flag --clicks"},
      {{"messages", "--peek=x"}, "messages", "invalid boolean value \"x\" for --peek"},
      {{"step", "--eta"}, "step", "flag needs an argument: --eta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Say(c.args));
    const ProgramResult r = Kesh(c.args);
    ExpectUsageError(r, c.words);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// kesh version --json carries the version the text names first.
TEST_F(VerbForms_, VersionJsonNamesTheVersion) {
  const ProgramResult text = Kesh({"version"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  ASSERT_TRUE(text.out.starts_with("kesh ")) << text.out;
  const std::string version = text.out.substr(5, text.out.find(' ', 5) - 5);
  const ProgramResult js = Kesh({"version", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  EXPECT_NE(js.out.find("\"version\": \"" + version + "\""), std::string::npos) << js.out;
}

// Whether kesh's usage shows --json on a synopsis line of words, in its
// first choice ("kesh goal [--json]"; not "kesh a | b [--json]").
bool SynopsisShowsJson(std::string_view words) {
  const std::string head = "  kesh " + std::string(words);
  for (const std::string& line : kesh::Split(UsageText(), "\n")) {
    if (!line.starts_with(head) || (line.size() > head.size() && line[head.size()] != ' ')) continue;
    std::string first = line.substr(head.size());
    // "kesh registry export [--json]" is the sub-verb's.
    if (first.size() > 1 && std::islower(static_cast<unsigned char>(first[1]))) continue;
    first = first.substr(0, std::min(first.find(" | "), first.find(" · ")));
    if (first.contains("--json")) return true;
  }
  return false;
}

TEST_F(VerbForms_, JsonIsOneDocumentOrOneSentence) {
  // Forms whose JSON needs an argument, a daemon or a sign-in first, or
  // that measure for a while; their own tests read their JSON.
  const std::set<std::string, std::less<>> needs_more = {"ask", "announce", "transcript", "log",
                                                         "bench", "bench fixture", "work sweep",
                                                         "flowchart show", "integrate autostart",
                                                         "plan show", "explore show", "work show",
                                                         "catch-up", "catchup", "scratchpad show"};
  for (const VerbForm& f : VerbForms()) {
    // A verb that answers every word itself still keeps the --json its
    // synopsis shows.
    if ((f.json == Json::kVerb && !SynopsisShowsJson(f.words)) || needs_more.contains(f.words)) continue;
    std::vector<std::string> args = FormWords(f);
    args.push_back("--json");
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    if (f.json == Json::kRefused) {
      EXPECT_FALSE(SynopsisShowsJson(f.words)) << "the usage shows a --json the form refuses";
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kesh " + std::string(f.words) +
                           " prints no JSON: --json is for the verbs that list or show "
                           "something.\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(json::Document::Parse(r.out).has_value()) << r.out;
  }
  // A retired verb's sub-verb alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"goal", "create", "--json"}, {"goals", "create", "--json"}}) {
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Result<json::Document> doc = json::Document::Parse(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    EXPECT_NE(r.out.find("\"verb\":\"kesh goal create\""), std::string::npos) << r.out;
  }
}

// Whether a line past the width is past it only by a path no fold may break:
// its last word holds a '/', is over half the width, and starts where the
// line still fits. The test folders sit under TMPDIR, however long it is.
bool OnlyAPathOverflows(std::string_view line, size_t columns) {
  const size_t space = line.rfind(' ');
  const std::string_view word = space == std::string_view::npos ? line : line.substr(space + 1);
  const size_t start = RuneCount(line.substr(0, line.size() - word.size()));
  return word.contains('/') && RuneCount(word) > columns / 2 && start <= columns;
}

// Every line a form prints, bare and as its help, on standard output and
// on standard error, fits the width COLUMNS gives (a pipe's 80 otherwise),
// as does kesh's own usage.
TEST_F(VerbForms_, EveryLineFitsTheWidth) {
  for (const size_t columns : {size_t{80}, size_t{120}}) {
    const std::vector<std::string> env = {"COLUMNS=" + std::to_string(columns)};
    const auto fits = [&](const std::vector<std::string>& args, const std::string& out) {
      for (const std::string& line : kesh::Split(out, "\n")) {
        if (RuneCount(line) > columns && OnlyAPathOverflows(line, columns)) continue;
        EXPECT_LE(RuneCount(line), columns) << Say(args) << " at " << columns << ":\n" << line;
      }
    };
    fits({"help"}, Kesh({"help"}, env).out);
    for (const VerbForm& f : VerbForms()) {
      std::vector<std::string> help = FormWords(f);
      help.push_back("--help");
      fits(help, Kesh(help, env).out);
      // A JSON document is no text laid out for a terminal.
      if (f.json == Json::kVerb || ActsBare(f.words)) continue;
      const std::vector<std::string> bare = FormWords(f);
      const ProgramResult r = Kesh(bare, env);
      if (f.json != Json::kAlways) fits(bare, r.out);
      // The sentences on standard error are laid out for the width too.
      fits(bare, r.err);
    }
    // A path longer than the room keeps its line whole: it is never broken
    // inside the word, and the sentence around it still fits.
    const std::string deep = home_.path() + "/" + std::string(columns, 'd') + "/repo";
    const std::vector<std::string> add = {"repos", "add", deep};
    const ProgramResult refused = Kesh(add, env);
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_NE(refused.err.find(deep), std::string::npos) << refused.err;
    fits(add, refused.err);
  }
}

// Every member of a document that is null, by its key, and every key that
// holds a list, anywhere in it.
void NullsAndLists(const json::Value& v, std::set<std::string>& nulls, std::set<std::string>& lists) {
  if (v.IsObject()) {
    v.ForEachMember([&](std::string_view key, json::Value m) {
      if (m.IsNull()) nulls.emplace(key);
      if (m.IsArray()) lists.emplace(key);
      NullsAndLists(m, nulls, lists);
      return true;
    });
  } else if (v.IsArray()) {
    v.ForEachElement([&](json::Value e) {
      NullsAndLists(e, nulls, lists);
      return true;
    });
  }
}

// The top-level keys of a document.
std::set<std::string> TopKeys(const json::Value& v) {
  std::set<std::string> keys;
  v.ForEachMember([&](std::string_view key, json::Value) {
    keys.emplace(key);
    return true;
  });
  return keys;
}

// One JSON shape per verb, the one its help names: the topic envelope
// where the form shows a topic, else one object of its own; a sub-verb
// that prints what its verb prints has its verb's shape; a list is never
// null, however empty.
TEST_F(VerbForms_, EachFormsJsonHasTheOneShapeItsHelpNames) {
  std::map<std::string, std::set<std::string>> keys;
  std::set<std::string> nulls, lists;
  for (const VerbForm& f : VerbForms()) {
    if (f.json != Json::kTaken && f.json != Json::kAlways) continue;
    std::vector<std::string> help = FormWords(f);
    help.push_back("--help");
    const ProgramResult h = Kesh(help);
    SCOPED_TRACE(Say(help));
    EXPECT_NE(h.out.find("--json prints "), std::string::npos) << h.out;
    if (!f.shows.empty()) {
      EXPECT_NE(h.out.find("the " + std::string(f.shows) + " topic"), std::string::npos) << h.out;
    }
  }
  const std::set<std::string, std::less<>> skip = {"ask", "announce", "transcript", "log", "bench", "bench fixture",
                                                   "work sweep", "flowchart show", "integrate autostart",
                                                   "plan show", "explore show", "work show", "catch-up", "catchup",
                                                   "scratchpad show", "snapshot", "contract-sample"};
  for (const VerbForm& f : VerbForms()) {
    if (f.json != Json::kTaken || skip.contains(f.words)) continue;
    std::vector<std::string> args = FormWords(f);
    args.push_back("--json");
    SCOPED_TRACE(Say(args));
    const ProgramResult r = Kesh(args);
    if (r.exit_code != 0) continue;  // the JSON test above says why
    Result<json::Document> doc = json::Document::Parse(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    const json::Value root = doc->root();
    ASSERT_TRUE(root.IsObject()) << r.out;
    const bool envelope = root.Get("type").String() == "snapshot" && root.Get("data").valid();
    if (!f.shows.empty()) {
      EXPECT_TRUE(envelope) << r.out;
      EXPECT_EQ(root.Get("topic").String(), f.shows) << r.out;
      EXPECT_TRUE(root.Get("at").IsString()) << r.out;
    } else if (!f.shows_what.empty()) {
      EXPECT_TRUE(envelope) << r.out;
    } else {
      EXPECT_FALSE(envelope) << "prints an envelope its help does not name\n" << r.out;
    }
    keys[std::string(f.words)] = TopKeys(root);
    std::set<std::string> found;
    NullsAndLists(root, found, lists);
    // The repos list's candidates are null when none is offered, as that
    // document is written; a checkout under a temporary folder offers none.
    if (std::string_view(f.words).starts_with("repos")) found.erase("candidates");
    nulls.insert(found.begin(), found.end());
  }
  // A key that holds a list in one document is never null in another.
  for (const std::string& key : nulls) EXPECT_FALSE(lists.contains(key)) << "\"" << key << "\": null";
  for (const std::string_view key : {"agents", "by_model", "windows", "models", "teams", "sessions", "cards",
                                     "findings", "sources", "blind_periods", "outputs", "repos"}) {
    EXPECT_FALSE(nulls.contains(std::string(key))) << "\"" << key << "\": null";
  }
  // Sub-verbs and other spellings that print what their verb prints.
  for (const auto& [form, as] : std::vector<std::pair<std::string, std::string>>{
           {"work list", "work"}, {"work ls", "work"}, {"plan ls", "plan list"}, {"explore ls", "explore list"},
           {"rules list", "rules"}, {"rules ls", "rules"}, {"team status", "team"}, {"goals status", "goals"},
           {"--version", "version"}, {"-v", "version"}, {"-V", "version"}}) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(keys.contains(form) && keys.contains(as));
    EXPECT_EQ(keys[form], keys[as]);
  }
  // A switch of the form's own changes what its JSON holds, never its
  // shape: the same top-level members, the same topic.
  for (const VerbForm& f : VerbForms()) {
    if (f.json != Json::kTaken || skip.contains(f.words) || !keys.contains(std::string(f.words))) continue;
    for (std::string_view flag : FormFlags(f)) {
      // Switches that follow, measure or act on the machine are their tests'.
      if (flag.ends_with('=') || flag == "..." || flag == "--json" || flag == "--follow" || flag == "--keep" ||
          flag == "--i-mean-it")
        continue;
      std::vector<std::string> args = FormWords(f);
      args.emplace_back(flag);
      args.emplace_back("--json");
      SCOPED_TRACE(Say(args));
      const ProgramResult r = Kesh(args);
      if (r.exit_code != 0) continue;
      Result<json::Document> doc = json::Document::Parse(r.out);
      ASSERT_TRUE(doc.has_value()) << r.out;
      EXPECT_EQ(TopKeys(doc->root()), keys[std::string(f.words)]) << r.out;
      if (!f.shows.empty()) {
        EXPECT_EQ(doc->root().Get("topic").String(), f.shows) << r.out;
      }
    }
  }
  // --sent adds to the status's object; it is no other shape.
  Result<json::Document> sent = json::Document::Parse(Kesh({"team", "status", "--sent", "--json"}).out);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(TopKeys(sent->root()), keys["team"]);
  // kesh usage shows two topics, and its JSON is those two.
  Result<json::Document> usage = json::Document::Parse(Kesh({"usage", "--json"}).out);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(TopKeys(usage->root().Get("data")), (std::set<std::string>{"runtimes", "spend"}));
}

// The switch takes a bool value as a flag set's switch does, in the
// verbs that read it by hand too; a value that is no bool is refused.
TEST_F(VerbForms_, TheJsonSwitchTakesABoolValue) {
  struct Same {
    std::vector<std::string> args;
    std::vector<std::string> as;  // prints what these print
  };
  const std::vector<Same> same = {
      {{"repos", "--json=true"}, {"repos", "--json"}},
      {{"repos", "--json=false"}, {"repos"}},
      {{"mirror", "-json=1"}, {"mirror", "--json"}},
      {{"mirror", "--json=F"}, {"mirror"}},
      {{"version", "--json=false"}, {"version"}},
      {{"work", "--json=true"}, {"work", "--json"}},
      {{"work", "list", "--json=false"}, {"work", "list"}},
  };
  // An envelope's "at" is the second it was printed in: two runs may
  // straddle a second, so it is left out of the comparison.
  const auto unstamped = [](std::string out) {
    const std::string key = "\"at\": \"";
    if (const size_t at = out.find(key); at != std::string::npos) {
      const size_t end = out.find('"', at + key.size());
      if (end != std::string::npos) out.replace(at + key.size(), end - at - key.size(), "…");
    }
    return out;
  };
  for (const Same& c : same) {
    SCOPED_TRACE(Say(c.args));
    const ProgramResult got = Kesh(c.args);
    const ProgramResult want = Kesh(c.as);
    EXPECT_EQ(got.exit_code, want.exit_code) << got.err;
    EXPECT_EQ(unstamped(got.out), unstamped(want.out));
    EXPECT_EQ(got.err, want.err);
  }
  // The output is JSON already: the switch is taken whatever it says.
  const ProgramResult snapshot = Kesh({"snapshot", "--json=0"});
  EXPECT_EQ(snapshot.exit_code, 0) << snapshot.err;
  EXPECT_TRUE(json::Document::Parse(snapshot.out).has_value()) << snapshot.out;
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refused> refused = {
      {{"version", "--json=maybe"},
       "kesh version: invalid boolean value \"maybe\" for --json\nRun \"kesh version --help\" for the usage.\n"},
      {{"agents", "forget", "-json=yes"},
       "kesh agents forget: invalid boolean value \"yes\" for -json\nRun \"kesh agents forget --help\" for the "
       "usage.\n"},
      // Verbs that read their own flags are refused the same way.
      {{"work", "slots", "--json=maybe"},
       "kesh work slots: invalid boolean value \"maybe\" for --json\nRun \"kesh work slots --help\" for the usage.\n"},
      {{"integrate", "autostart", "--json=maybe"},
       "kesh integrate autostart: invalid boolean value \"maybe\" for --json\nRun \"kesh integrate autostart "
       "--help\" for the usage.\n"},
      {{"agents", "forget", "--json=false"},
       "kesh agents forget prints no JSON: --json is for the verbs that list or show something.\n"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(Say(c.args));
    const ProgramResult r = Kesh(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The flags a form's --help lists are the row's: where the verb's own flag
// set lists them, the flags the row derives from its parser's definitions
// are that list (the row names the definitions the verb parses with), a
// value flag shows its value's kind exactly where the row says it takes
// one, and a hidden spelling is not listed.
TEST_F(VerbForms_, TheTablesFlagsAreTheFlagSetsFlags) {
  int compared = 0;
  for (const VerbForm& f : VerbForms()) {
    if (f.flags == "*" || !f.help.empty()) continue;
    std::vector<std::string> args = FormWords(f);
    args.push_back("--help");
    const ProgramResult r = Kesh(args);
    const size_t at = r.out.find("\nflags:\n");
    if (at == std::string::npos) continue;
    SCOPED_TRACE(Say(args));
    std::set<std::string> listed;
    for (const std::string& line : kesh::Split(r.out.substr(at + 8), "\n")) {
      if (!line.starts_with("  --")) continue;
      const std::vector<std::string> w = Fields(line);
      listed.insert(w[0] + (w.size() > 1 && !line.contains('\t') ? "=" : ""));
    }
    std::set<std::string> table;
    for (std::string_view flag : FormFlags(f, HiddenFlags::kLeftOut)) {
      if (flag != "...") table.emplace(flag);
    }
    // A form whose output is JSON already may or may not define the switch.
    if (f.json == Json::kTaken) table.insert("--json");
    if (f.json == Json::kAlways) {
      listed.erase("--json");
      table.erase("--json");
    }
    EXPECT_EQ(listed, table);
    ++compared;
  }
  EXPECT_GE(compared, 20);
}

// Every flag a form's synopsis offers is one the form takes: the table
// never refuses a flag its help offers.
TEST_F(VerbForms_, EveryFlagAFormsSynopsisOffersIsOneItTakes) {
  int checked = 0;
  for (const VerbForm& f : VerbForms()) {
    if (f.flags == "*") continue;
    std::vector<std::string> args = FormWords(f);
    args.push_back("--help");
    const ProgramResult r = Kesh(args);
    SCOPED_TRACE(Say(args));
    std::set<std::string> takes = {"--json", "--help"};
    for (std::string_view flag : FormFlags(f)) takes.emplace(flag.substr(0, flag.find('=')));
    const std::string own = "  kesh " + std::string(f.words);
    for (const std::string& line : kesh::Split(r.out.substr(0, r.out.find("\nflags:\n")), "\n")) {
      // The synopses of this form, not those of its sub-verbs.
      if (!line.starts_with(own)) continue;
      const std::string rest = line.substr(own.size());
      if (!rest.empty() && !rest.starts_with(" [") && !rest.starts_with(" <") && !rest.starts_with(" -")) continue;
      for (size_t i = rest.find("--"); i != std::string::npos; i = rest.find("--", i + 2)) {
        size_t end = i + 2;
        while (end < rest.size() && (std::islower(static_cast<unsigned char>(rest[end])) || rest[end] == '-')) ++end;
        const std::string named = rest.substr(i, end - i);
        if (named.size() > 2) {
          EXPECT_TRUE(takes.contains(named)) << named << " in " << line;
        }
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 60);
}

// A hidden spelling a parser takes (an alias) is taken where its flag is:
// the verb's parser reads it, so a bad value is refused by name, not as a
// flag the form does not take.
TEST_F(VerbForms_, AParsersHiddenSpellingIsTakenAsItsFlagIs) {
  int checked = 0;
  for (const VerbForm& f : VerbForms()) {
    if (f.parser == nullptr) continue;
    const std::vector<std::string> shown = FormFlags(f, HiddenFlags::kLeftOut);
    for (const std::string& flag : FormFlags(f)) {
      if (std::ranges::find(shown, flag) != shown.end() || flag.ends_with('=')) continue;
      std::vector<std::string> args = FormWords(f);
      args.push_back(flag + "=maybe");
      SCOPED_TRACE(Say(args));
      const ProgramResult r = Kesh(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("invalid boolean value \"maybe\" for " + flag), std::string::npos) << r.err;
      ++checked;
    }
  }
  // --launchd of daemon and serve.
  EXPECT_GE(checked, 2);
}

TEST(VerbFormsTable, FindsTheLongestFormAndNamesTheNearestVerb) {
  const VerbForm forms[] = {{"agent", "", Json::kRefused}, {"agent init", "--name=", Json::kRefused}};
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  for (const Case& c : {Case{{"agent", "init", "--name", "x"}, "agent init"},
                        Case{{"agent", "list"}, "agent"},
                        Case{{"agent"}, "agent"},
                        Case{{"agents"}, ""}}) {
    SCOPED_TRACE(Say(c.args));
    const VerbForm* f = FindForm(forms, c.args);
    EXPECT_EQ(f == nullptr ? std::string_view() : f->words, c.want);
  }
  const std::string_view names[] = {"daemon", "health", "sessions", "session"};
  EXPECT_EQ(NearestVerb(names, "daemn"), "daemon");
  EXPECT_EQ(NearestVerb(names, "sesions"), "sessions");
  EXPECT_EQ(NearestVerb(names, "helth"), "health");
  EXPECT_EQ(NearestVerb({}, "x"), "");
  // A swap of two neighbours is one slip; further away there is no nearest.
  EXPECT_EQ(NearestVerb(names, "heatlh"), "health");
  for (std::string_view far : {"frobnicate", "--bogus", "sxyz", "", "d"}) {
    SCOPED_TRACE(far);
    EXPECT_EQ(NearestVerb(names, far), "");
  }
}

struct Sample {
  bool* quiet;
  std::string* name;
};
Sample DefineSample(FlagSet& fs) {
  Sample s{fs.Bool("quiet", false, "say less"), fs.String("name", "", "who")};
  fs.Int("limit", 5, "how many");
  fs.Alias("silent", "quiet");
  fs.Alias("who", "name");
  return s;
}

// A row's flags are its parser's as defined, a value flag spelled with
// "=", the hidden spellings after them unless left out, then the row's own
// words ("..." where text follows the flags).
TEST(VerbFormsTable, ARowsFlagsAreItsParsersDefinitions) {
  const VerbForm form{.words = "sample", .flags = "...", .json = Json::kRefused, .parser = DefineFlagsOf<DefineSample>};
  EXPECT_EQ(FormFlags(form), (std::vector<std::string>{"--quiet", "--name=", "--limit=", "--silent", "--who=", "..."}));
  EXPECT_EQ(FormFlags(form, HiddenFlags::kLeftOut), (std::vector<std::string>{"--quiet", "--name=", "--limit=", "..."}));
  const VerbForm by_hand{.words = "sample", .flags = "--all --out=", .json = Json::kRefused};
  EXPECT_EQ(FormFlags(by_hand), (std::vector<std::string>{"--all", "--out="}));
}

// The hook's calls are held to its row alone: that row must be the table's,
// and no sub-form may begin with its words.
TEST(VerbFormsTable, TheHooksOwnRowIsTheTablesAndHasNoSubForms) {
  ASSERT_EQ(HookForms().size(), 1u);
  const VerbForm& own = HookForms()[0];
  const VerbForm* f = FindForm(VerbForms(), {"hook", "PreToolUse", "--runtime", "claude_code"});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->words, own.words);
  EXPECT_EQ(f->flags, own.flags);
  EXPECT_EQ(f->parser, own.parser);
  EXPECT_EQ(f->json, own.json);
  EXPECT_EQ(f->help, own.help);
  EXPECT_EQ(f->run, own.run);
  EXPECT_EQ(f->line, own.line);
  EXPECT_EQ(f->writer, own.writer);
  EXPECT_EQ(f->usage, own.usage);
  EXPECT_EQ(f->needs, own.needs);
  EXPECT_EQ(f->most_words, own.most_words);
  for (const VerbForm& g : VerbForms()) EXPECT_FALSE(g.words.starts_with("hook ")) << g.words;
}

TEST(VerbFormsTable, EveryVerbOfTheProgramHasAForm) {
  for (const Verb& v : Verbs()) {
    SCOPED_TRACE(v.name);
    const VerbForm* f = FindForm(VerbForms(), {std::string(v.name)});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->words, v.name);
  }
}

}  // namespace
}  // namespace kesh::cli
