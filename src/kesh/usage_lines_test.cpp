// The usage `kesh help` prints against the parsers of the verbs it names:
// each synopsis line, expanded into the words it shows, must be accepted by
// its verb's own parser, and each flag a verb's -h lists must take a value
// exactly when its line shows one. The verbs run in this process with the
// stop after their parse switched on, so none of them acts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kesh/dispatch.h"
#include "cli/common/verb_flags.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli::usage_lines {
namespace {

// A synopsis word's stand-in, by the placeholder's name.
std::string Sample(std::string w) {
  for (std::string_view dots : {"...", "…"}) {
    if (w.size() > dots.size() && w.ends_with(dots)) w.erase(w.size() - dots.size());
  }
  static const std::map<std::string, std::string, std::less<>> kByName = {
      {"agent", "fenlow"},        {"name", "fenlow"},
      {"id", "T-1"},              {"file", "/tmp/kesh-usage-lines.json"},
      {"dur", "2s"},              {"message-id", "kesh-msg-1"},
      {"session", "ses_0123456789ab"}, {"ref", "notes.md"},
      {"event", "Stop"},          {"workspace", "acme"},
      {"repository", "/tmp"},     {"path", "/tmp"},
      {"offer", "o1"},            {"rule", "r1"},
      {"N", "3"},                 {"DIR", "/tmp"},
      {"P-n", "P-1"},             {"...", "x"},
  };
  std::string name = w;
  const bool placeholder = w.size() > 2 && w.front() == '<' && w.back() == '>';
  if (placeholder) name = w.substr(1, w.size() - 2);
  // A bare word is itself, but for the capital and dotted stand-ins.
  if (auto it = kByName.find(name);
      it != kByName.end() && (placeholder || name == "N" || name == "DIR" || name == "P-n" ||
                              name == "...")) {
    return it->second;
  }
  // The first of a choice ("today|session|week", "<document|report|…>").
  if (size_t bar = name.find('|'); bar != std::string::npos) {
    const std::string first = name.substr(0, bar);
    if (auto it = kByName.find(first); it != kByName.end()) return it->second;
    return first;
  }
  return name;
}

struct Token {
  enum Kind { kWord, kQuoted, kGroup, kBar } kind;
  std::string text;
};

std::vector<Token> Tokens(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
    } else if (s[i] == '"') {
      const size_t end = s.find('"', i + 1);
      out.push_back({Token::kQuoted, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (s[i] == '[') {
      const size_t end = s.find(']', i);
      out.push_back({Token::kGroup, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      size_t end = s.find(' ', i);
      if (end == std::string_view::npos) end = s.size();
      const std::string w(s.substr(i, end - i));
      out.push_back({w == "|" ? Token::kBar : Token::kWord, w});
      i = end;
    }
  }
  return out;
}

std::vector<std::vector<Token>> Alternatives(const std::vector<Token>& tokens) {
  std::vector<std::vector<Token>> alts(1);
  for (const Token& t : tokens) {
    if (t.kind == Token::kBar) {
      alts.emplace_back();
    } else {
      alts.back().push_back(t);
    }
  }
  return alts;
}

std::vector<std::string> Words(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens) {
    if (t.kind == Token::kQuoted) {
      out.push_back("what comes next");
    } else if (t.kind == Token::kGroup) {
      // An optional group is given whole; a choice inside it, its first.
      for (std::string& w : Words(Alternatives(Tokens(t.text)).front())) out.push_back(std::move(w));
    } else if (t.text != "…") {
      out.push_back(Sample(t.text));
    }
  }
  return out;
}

// One usage line: its words after "kesh", and how many of them name the
// verb (the words before its first flag or placeholder).
struct Expanded {
  std::string line;
  std::vector<std::string> args;
  size_t verb_words = 1;
};

// Each top-level choice of a line is a way to call it: "session bind
// <agent> | --clear" is "session bind fenlow" and "session bind --clear".
std::vector<Expanded> Expand(const std::string& line) {
  std::vector<std::vector<Token>> alts = Alternatives(Tokens(line));
  size_t tail = 0;
  for (size_t i = 1; i < alts.size(); ++i) tail = std::max(tail, alts[i].size());
  // The words before the choice stay: "kesh" and the verb at least.
  const size_t head = std::max<size_t>(2, alts.front().size() > tail ? alts.front().size() - tail : 0);
  std::vector<Expanded> out;
  for (size_t i = 0; i < alts.size(); ++i) {
    std::vector<Token> tokens = alts[i];
    if (i > 0) tokens.insert(tokens.begin(), alts.front().begin(), alts.front().begin() + head);
    Expanded e{line, Words(tokens), 0};
    e.args.erase(e.args.begin());  // "kesh"
    for (size_t k = 1; k < tokens.size(); ++k) {
      const Token& t = tokens[k];
      if (t.kind != Token::kWord || t.text.starts_with("-") || t.text.starts_with("<")) break;
      ++e.verb_words;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The synopsis lines of the usage text, a wrapped one joined, the retired
// mark dropped, and "a · kesh b" taken as two.
std::vector<std::string> Synopses(const std::string& usage) {
  const std::vector<std::string> lines = kesh::Split(usage, "\n");
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("  kesh ")) continue;
    std::string s(TrimSpace(lines[i]));
    while (i + 1 < lines.size() && lines[i + 1].starts_with("         ") &&
           TrimSpace(lines[i + 1]).starts_with("[")) {
      s += " " + std::string(TrimSpace(lines[++i]));
    }
    if (s.ends_with("RETIRED")) s = std::string(TrimSpace(s.substr(0, s.size() - 7)));
    for (std::string& one : kesh::Split(s, " · ")) out.push_back(std::move(one));
  }
  return out;
}

struct Ran {
  int code;
  std::string out, err;
  int stops;
};

// Runs one verb through the dispatcher with the stop after its parse on,
// catching what it writes to the standard streams.
Ran RunParseOnly(const std::vector<std::string>& args) {
  kesh::testing::TempDir dir;
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const std::string out_path = dir.Sub("out"), err_path = dir.Sub("err");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  cli::internal::SetStopAfterParseForTesting(true);
  const int code = Dispatch(Verbs(), args, stdout, stderr);
  const int stops = cli::internal::StopsAfterParse();
  cli::internal::SetStopAfterParseForTesting(false);
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  return {code, kesh::testing::ReadFile(out_path), kesh::testing::ReadFile(err_path), stops};
}

bool Built(std::string_view verb) {
  for (const Verb& v : Verbs())
    if (v.name == verb) return v.run != nullptr;
  return false;
}

class UsageLines : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    env_.Set("KESH_STATE_DIR", home_.Sub("state"));
  }
  kesh::testing::TempDir home_;
  kesh::testing::ScopedEnv env_;
};

TEST_F(UsageLines, EveryLineIsAcceptedByItsVerbsParser) {
  int checked = 0;
  std::vector<std::string> not_built;
  for (const std::string& line : Synopses(UsageText())) {
    for (const Expanded& e : Expand(line)) {
      SCOPED_TRACE(line + "\n  as: " + kesh::Join(std::span<const std::string>(e.args), " | "));
      if (!Built(e.args[0])) continue;
      const Ran r = RunParseOnly(e.args);
      // A sub-verb that is not built yet has no parser to hold to it.
      if (r.code == 1 && r.err.ends_with("is not built yet\n")) {
        not_built.push_back(kesh::Join(std::span<const std::string>(e.args.data(), e.verb_words), " "));
        continue;
      }
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.stops, 1) << "the verb did not reach the end of its parse\n" << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      ++checked;
    }
  }
  EXPECT_GE(checked, 30);
  // None of the verbs the table runs says so.
  EXPECT_TRUE(not_built.empty()) << not_built.front();
}

// The flag list a verb prints for -h names a value after a flag exactly
// when the flag takes one: a value flag given last is refused for want of
// its value, a switch given alone is accepted.
TEST_F(UsageLines, EachListedFlagTakesAValueExactlyWhenItsLineShowsOne) {
  std::map<std::string, Expanded> verbs;  // by the words that name the verb
  for (const std::string& line : Synopses(UsageText())) {
    for (const Expanded& e : Expand(line)) {
      const std::vector<std::string> words(e.args.begin(), e.args.begin() + e.verb_words);
      verbs.try_emplace(kesh::Join(std::span<const std::string>(words), " "), e);
    }
  }
  int flags = 0;
  for (const auto& [verb, e] : verbs) {
    if (!Built(e.args[0])) continue;
    std::vector<std::string> help(e.args.begin(), e.args.begin() + e.verb_words);
    help.push_back("-h");
    const Ran listed = RunParseOnly(help);
    const size_t at = listed.err.find("Usage of ");
    if (at == std::string::npos) continue;
    for (const std::string& l : kesh::Split(listed.err.substr(at), "\n")) {
      if (!l.starts_with("  -")) continue;
      const std::string entry = l.substr(3, l.find('\t') == std::string::npos ? std::string::npos
                                                                               : l.find('\t') - 3);
      const size_t space = entry.find(' ');
      const std::string name = entry.substr(0, space);
      const bool shows_value = space != std::string::npos;
      SCOPED_TRACE(verb + " -" + name + (shows_value ? " <" + entry.substr(space + 1) + ">" : ""));
      std::vector<std::string> args(e.args.begin(), e.args.begin() + e.verb_words);
      args.push_back("-" + name);
      if (shows_value) {
        const Ran r = RunParseOnly(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("flag needs an argument: -" + name), std::string::npos) << r.err;
      } else {
        args.insert(args.end(), e.args.begin() + e.verb_words, e.args.end());
        const Ran r = RunParseOnly(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
      }
      ++flags;
    }
  }
  EXPECT_GE(flags, 30);
}

// The expansion itself, on lines of each shape.
TEST(UsageLineWords, Expansions) {
  struct Case {
    std::string line;
    std::vector<std::vector<std::string>> args;
  };
  const Case cases[] = {
      {"kesh usage [--json] [--window today|session|week]",
       {{"usage", "--json", "--window", "today"}}},
      {"kesh session bind <agent> | --clear",
       {{"session", "bind", "fenlow"}, {"session", "bind", "--clear"}}},
      {"kesh integrate install | list | uninstall",
       {{"integrate", "install"}, {"integrate", "list"}, {"integrate", "uninstall"}}},
      {"kesh ask <agent> [--wait <dur>] \"<question>\"",
       {{"ask", "fenlow", "--wait", "2s", "what comes next"}}},
      {"kesh agents forget <name|id>...", {{"agents", "forget", "fenlow"}}},
      {"kesh strips [on|off] [--catch-up | --draw P-n]", {{"strips", "on", "--catch-up"}}},
      {"kesh scratchpad show | set | unset <repository> …",
       {{"scratchpad", "show"}, {"scratchpad", "set"}, {"scratchpad", "unset", "/tmp"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::vector<std::string>> got;
    for (const Expanded& e : Expand(c.line)) got.push_back(e.args);
    EXPECT_EQ(got, c.args);
  }
  EXPECT_EQ(Synopses("  kesh a [--x]\n                [--y]\n        text\n  kesh b · kesh c\n"),
            (std::vector<std::string>{"kesh a [--x] [--y]", "kesh b", "kesh c"}));
}

}  // namespace
}  // namespace kesh::cli::usage_lines
