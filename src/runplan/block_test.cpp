/*
 * Runs the plan grammar, the page scanner and the step functions mostly through tables of named
 * inputs, with SCOPED_TRACE telling which row failed. Lines and Block build plan text, Outcome
 * flattens a plan or its failure into one comparable string, and Step builds the records for
 * Declared, Newest and InHand. Limits are tried on both sides: 40 and 41 parts, 24 and 25 key
 * bytes, 16384 bytes and one more.
 */
#include "runplan/block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace kesh::runplan {
namespace {

// Counts from 1 and ends each line with a newline, so keys are distinct and more lines can be
// appended: Lines(2) is "p1 title 1\np2 title 2\n".
std::string Lines(size_t n, std::string_view prefix = "p") {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += fmt::format("{}{} title {}\n", prefix, i, i);
  return out;
}

// The closing tag gets a line of its own only if the body ends with a newline.
std::string Block(std::string_view body) { return "<kesh-plan>\n" + std::string(body) + "</kesh-plan>\n"; }

// Keys of a plan, or the failure's text.
std::string Outcome(const Result<Plan>& r) {
  // The "error: " prefix lets one expected string stand for a plan or a failure. A part without a
  // title keeps its equals sign, as in "api=".
  if (!r) return "error: " + r.error().text();
  std::vector<std::string> keys;
  for (const Part& p : r->Parts) keys.push_back(p.Key + "=" + p.Title);
  return Join(keys, ",");
}

TEST(PlanBlock, GrammarTable) {
  const std::string forty = Lines(40);
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // a prefix for long plans
  };
  // The rows with a 41st line separate the checks: a bad or repeated key there is reported in
  // place of the part count, because ParseBody counts last.
  const std::vector<Case> cases = {
      {"40 parts are read", Block(forty), "p1=title 1,p2=title 2"},
      {"a 41st part is refused", Block(Lines(41)), "error: plan not read: more than 40 parts"},
      {"a 41st line with a bad key gives the key sentence", Block(forty + "bad/key x\n"),
       "error: plan not read: key bad/key has a character other than letters, digits, . - _"},
      {"a 41st line repeating a key gives the duplicate sentence", Block(forty + "p7 again\n"),
       "error: plan not read: duplicate key p7"},
      {"a key of 24 bytes passes", Block("abcdefghijklmnopqrstuvwx t\n"),
       "abcdefghijklmnopqrstuvwx=t"},
      {"a key of 25 bytes is refused", Block("abcdefghijklmnopqrstuvwxy t\n"),
       "error: plan not read: key abcdefghijklmnopqrstuvwxy is longer than 24 characters"},
      {"letters, digits, . - _ mix", Block("a1.b-c_D the part\n"), "a1.b-c_D=the part"},
      {"an accented letter is refused", Block("caf\xC3\xA9 x\n"),
       "error: plan not read: key caf\xC3\xA9 has a character other than letters, digits, . - _"},
      {"comments and blank lines are never parts",
       Block("# heading\n\n   \n  #indented comment\nschema  the schema \t\n\tapi\n"),
       "schema=the schema,api="},
      {"only comments is no parts", Block("# only\n\n"), "error: plan not read: no parts"},
      {"only the first of two blocks is read, text outside ignored",
       "intro\n" + Block("one first\n") + "between\n" + Block("two second\n"), "one=first"},
      {"no closing tag", "<kesh-plan>\na b\n",
       "error: plan not read: the block has no </kesh-plan>"},
      {"a tab splits key and title", Block("k\tt  u\n"), "k=t  u"},
      {"same key in another case is two keys", Block("Api a\napi b\n"), "Api=a,api=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Outcome(ParseBlock(c.text));
    EXPECT_TRUE(HasPrefix(got, c.want)) << got;
    // A prefix match cannot show how many parts follow the first two, so the row at the limit has
    // its count checked apart.
    if (!HasPrefix(c.want, "error") && c.name == "40 parts are read") {
      EXPECT_EQ(ParseBlock(c.text)->Parts.size(), 40u);
    }
  }
}

TEST(PlanBlock, FailuresWrapTheBareSentence) {
  Result<Plan> r = ParseBlock(Block("dup a\ndup b\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  // Fatal, because the next line indexes the first cause.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].text(), "duplicate key dup");

  Result<Plan> none = ParseBlock("no block here");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoBlock));
  EXPECT_EQ(none.error().text(), "no plan block");
  EXPECT_FALSE(Is(r.error(), ErrNoBlock));
}

TEST(PlanBlock, TextWithoutTagsIsABody) {
  EXPECT_EQ(Outcome(ParseText("schema s\napi a\n")), "schema=s,api=a");
  // Here the opening tag may stand in the middle of a line, which BlockAtLineStart would not
  // accept.
  EXPECT_EQ(Outcome(ParseText("x <kesh-plan>\nk t\n</kesh-plan>")), "k=t");
  // Empty text holds no tag and is read as a body, so it fails for having no parts and not with
  // ErrNoBlock.
  EXPECT_EQ(Outcome(ParseText("")), "error: plan not read: no parts");
}

TEST(PlanBlock, CheckKeyAlone) {
  // No byte means nothing to refuse. ParseBody never asks about an empty key, since it skips blank
  // lines after trimming.
  EXPECT_TRUE(CheckKey(""));
  EXPECT_TRUE(CheckKey("a.b-c_9"));
  Status s = CheckKey("k y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "key k y has a character other than letters, digits, . - _");
  // Length is tested first, even for a key that also has a bad character.
  EXPECT_EQ(CheckKey(std::string(25, '!')).error().text(),
            "key " + std::string(25, '!') + " is longer than 24 characters");
}

TEST(PageBlock, ScannerTable) {
  const std::string block = "<kesh-plan>\na first\n</kesh-plan>";
  struct Case {
    std::string name;
    std::string page;
    bool found;
    std::string text;
  };
  // Several rows come in pairs that differ in one respect: a fence or "pre" left open hides the
  // block, a closed one does not; a closed backtick span hides "<pre", an unclosed run does not.
  // The comment rows show both halves of that rule: a comment does not hide the block, yet markers
  // inside it open nothing.
  const std::vector<Case> cases = {
      {"a plain block", "# Page\n\n  <kesh-plan>  \na first\n</kesh-plan> trailing\nafter\n", true,
       "<kesh-plan>\na first\n</kesh-plan> trailing"},
      {"in a backtick fence", "```\n" + block + "\n```\n", false, ""},
      {"in a tilde fence closed by a longer run", "~~~md\n" + block + "\n  ~~~~~\n", false, ""},
      {"after a fence closes", "```\ncode\n```\n" + block, true, block},
      {"a tilde line does not close a backtick fence", "```\n~~~\n" + block, false, ""},
      {"in a pre opened on an earlier line", "<PRE class=x>\ntext\n" + block + "\n</pre>\n", false,
       ""},
      {"in a code element left open", "intro <code>\n" + block, false, ""},
      {"after the pre closes", "<pre>\nx</pre> done\n" + block, true, block},
      {"an inline span holding <pre", "see `<pre>` here\n" + block, true, block},
      {"a double-backtick span holding <pre", "see ``a ` <pre`` here\n" + block, true, block},
      {"an unclosed backtick run is not a span", "a ` <pre>\n" + block, false, ""},
      {"a <preview> tag is no element", "<preview>\n" + block, true, block},
      {"inside an html comment still counts", "<!-- hidden\n" + block + "\n-->\n", true, block},
      {"a <pre inside a comment opens nothing", "<!-- <pre> -->\n" + block, true, block},
      {"a fence inside a comment opens nothing", "<!--\n```\n" + block, true, block},
      {"text beside the opening tag", "x <kesh-plan>\na b\n</kesh-plan>", false, ""},
      {"no closing line runs to the end", "<kesh-plan>\na b\nc d", true, "<kesh-plan>\na b\nc d"},
      {"a byte order mark is dropped", "\xEF\xBB\xBF<kesh-plan>\na b\n</kesh-plan>", true,
       "<kesh-plan>\na b\n</kesh-plan>"},
      {"no block", "nothing\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageBlock got = BlockAtLineStart(c.page);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(PageBlock, CutAt16KiB) {
  // A block of exactly 16384 bytes, lines of 64 bytes.
  std::string body;
  const std::string open = "<kesh-plan>\n", close = "</kesh-plan>\n";
  std::string line = std::string(62, 'x') + " \n";
  body = open;
  while (body.size() + line.size() + close.size() <= kPageBlockBytes) body += line;
  // The opening line takes 12 bytes and 255 lines of 64 take 16320, which makes 16332. With 13
  // bytes kept for the closing line, 39 are left to fill; the last of them becomes a newline so
  // that the closing tag starts its own line.
  body += std::string(kPageBlockBytes - body.size() - close.size(), '#');
  body.back() = '\n';
  body += close;
  ASSERT_EQ(body.size(), kPageBlockBytes);

  CutBlock whole = CutPageBlock(body);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.text.size(), body.size());

  // One byte over the bound is enough to cut. The first 16384 bytes are body itself and end in a
  // newline, so only the "y" is lost.
  std::string longer = body + "y";
  CutBlock cut = CutPageBlock(longer);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text, std::string_view(body));  // at its last newline within the bound
  // The cut text still holds a complete block, so this refusal can come from the flag alone.
  Result<Plan> r = ParsePageBlock(cut.text, cut.cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plan not read: the block is longer than 16 KiB");
  EXPECT_EQ(r.error().causes()[0].text(), "the block is longer than 16 KiB");

  // No newline: the cut moves back to the start of a character.
  std::string wide(kPageBlockBytes - 1, 'a');
  // The byte at index 16384 is 0xA9, a continuation byte, so the cut steps back once to 0xC3 at
  // index 16383 and leaves the whole character out.
  wide += "\xC3\xA9\xC3\xA9";  // the first é straddles the bound
  CutBlock back = CutPageBlock(wide);
  EXPECT_TRUE(back.cut);
  EXPECT_EQ(back.text.size(), kPageBlockBytes - 1);
}

TEST(PageBlock, UncutBlockIsParsed) {
  EXPECT_EQ(Outcome(ParsePageBlock("<kesh-plan>\na b\n</kesh-plan>", false)), "a=b");
}

// The time is in Unix seconds; with part left out the record has words only, which sends InHand to
// KeyInText.
outputs::StepRecord Step(std::string text, int64_t at, std::string part = "") {
  outputs::StepRecord s;
  s.Text = std::move(text);
  s.At = FromUnix(at);
  s.Part = std::move(part);
  return s;
}

TEST(PlanSteps, Declared) {
  outputs::StepRecord plain = Step("w", 10);
  outputs::StepRecord planned = Step("w", 20);
  planned.Plan = outputs::PlanRecord{.Text = "a b"};
  Error none(ErrNoBlock);
  // An opening tag without its closing tag fails with something other than ErrNoBlock, which is
  // the malformed brief that still counts as declared.
  Error bad = ParseBlock("<kesh-plan>").error();
  EXPECT_TRUE(Declared(nullptr, {}));
  EXPECT_TRUE(Declared(&bad, {}));
  // The null entry has to be skipped, and a record without a Plan declares nothing.
  EXPECT_FALSE(Declared(&none, {&plain, nullptr}));
  EXPECT_TRUE(Declared(&none, {nullptr, &plain, &planned}));
}

TEST(PlanSteps, NewestAndInHand) {
  const std::vector<Part> parts = {{"schema", ""}, {"api", ""}, {"7", ""}};
  outputs::StepRecord a = Step("on schema", 100);
  outputs::StepRecord b = Step("", 200, "api");
  outputs::StepRecord c = Step("", 300);  // neither words nor part
  outputs::StepRecord d = Step("tie", 200);
  auto any = [](const outputs::StepRecord&) { return true; };
  EXPECT_EQ(Newest({}, any), -1);
  // The index counts null entries: b is at 2 and d at 3, both at time 200, and d wins.
  EXPECT_EQ(Newest({nullptr, &a, &b, &d}, any), 3);  // a tie goes to the later
  // The predicate drops b for its part, leaving a at 100 and c at 300.
  EXPECT_EQ(Newest({&a, &b, &c}, [](const outputs::StepRecord& s) { return s.Part.empty(); }), 2);

  // c is the newest at 300 but has neither part nor text, so b at 200 decides.
  EXPECT_EQ(InHand({&a, &b, &c}, parts), (Hand{"api", FromUnix(200)}));
  EXPECT_EQ(InHand({&a, &c}, parts), (Hand{"schema", FromUnix(100)}));
  outputs::StepRecord vague = Step("thinking", 400);
  // vague has text and is the newest, so it is chosen although it names no part; a, which names
  // "schema", is not asked.
  EXPECT_EQ(InHand({&a, &vague}, parts), Hand{});
  EXPECT_EQ(InHand({}, parts), Hand{});
}

TEST(PlanSteps, KeyInTextTable) {
  const std::vector<Part> parts = {{"api", ""}, {"docs", ""}, {"42", ""}, {"v.1", ""}};
  struct Case {
    std::string text;
    std::string want;
  };
  // "42" is a declared key, yet a bare number in prose never names a part, whether in brackets or
  // signed. Repeating one key is fine, while two different keys give no answer. Matching is
  // case-sensitive, so "API" does not find "api".
  const std::vector<Case> cases = {
      {"working on (api), then api again", "api"},
      {"[api]; `api`: 'api'", "api"},
      {"api and docs", ""},
      {"part 42 now", ""},
      {"(42)", ""},
      {"+42", ""},
      {"nothing here", ""},
      {"finishing v.1.", "v.1"},
      {"API", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeyInText(c.text, parts), c.want);
  }
}

TEST(PlanSteps, ParsePartLineTable) {
  struct Case {
    std::string value;
    PartLine want;
  };
  // Only the second field is compared with "wip", in any case; later fields are ignored and
  // another word leaves Wip false.
  const std::vector<Case> cases = {
      {"schema", {"schema", false}},
      {"  api   WIP ", {"api", true}},
      {"api wip extra", {"api", true}},
      {"api done", {"api", false}},
      {"", {"", false}},
      {" \t ", {"", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParsePartLine(c.value), c.want);
  }
}

}  // namespace
}  // namespace kesh::runplan
