// The explore tool over a real work.db, called in process as wrenfold in
// ledger: the preamble's refusals, each action's reply, what counts as a
// write, the relays and the hand-off, the list's scopes, and the schema.
#include "plantool/explore_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.h"
#include "plantool/explore_texts.h"
#include "plantool/preamble.h"
#include "testing/temp_dir.h"
#include "work/store.h"
#include "work/testdata/forwarding_store.h"

namespace kesh::plantool::explore_tool_test {
namespace {

// The full key of the repository. Replies shorten it to "ledger", and a call may name it as
// "acme/ledger".
constexpr const char* kRepo = "remote:github.com/acme/ledger";
constexpr const char* kDoc = "docs/explorations/team-page/exploration.html";
// Forty hex digits, the length of a full SHA-1 commit id. The tests create no git repository for
// it to exist in.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// A store that keeps no explorations.
class NoExplorations : public work::testdata::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Empty capabilities mean no exploration store is offered. Everything else still forwards to the
  // wrapped store.
  work::StoreCapabilities Capabilities() override { return {}; }
};

// GoogleTest builds a new fixture for each test, so each starts with an empty database and its
// first exploration is E-1.
class ExploreTool : public ::testing::Test {
 protected:
  ExploreTool() {
    work::Options o;
    // A fixed sponsor keeps the tests independent of who runs them.
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    auto s = work::SQLite::Open(dir_.Sub("work.db"), std::move(o));
    // The error text is streamed only on failure, so error() is not asked for on a result that
    // holds a store.
    EXPECT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    caller_ = Caller("ses_w1", kRepo);
    // Points the config's state folder into the temp directory, so a relayed answer does not work
    // against a real one.
    cfg_.StateDir = dir_.Sub("state");
  }
  // Runs before the members are destroyed, so the database is closed while its directory still
  // exists.
  ~ExploreTool() override { (void)store_->core().Close(); }

  // Builds a session from its id and repository; an empty string for either stands for "has none",
  // which several tests rely on. The index knows kRepo alone, so "acme/ledger" can be placed and
  // "nowhere/at-all" cannot.
  static worktool::WorkCaller Caller(std::string session, std::string repo) {
    worktool::WorkCaller c;
    c.Session = std::move(session);
    c.Agent = "wrenfold";
    c.Repository = std::move(repo);
    c.repos = [] {
      workbridge::RepositoryIndex idx;
      idx.Known = {kRepo};
      return idx;
    };
    return c;
  }

  // Goes through the full entry, preamble included. A null `as` means the default caller, ses_w1
  // in ledger.
  exploreToolReply Call(const std::string& args, const worktool::WorkCaller* as = nullptr) {
    return exploreToolCall(Context::Background(), cfg_, *store_, as ? *as : caller_, args);
  }
  // For calls that must succeed. It uses EXPECT, so a failure prints the arguments and the reply,
  // and the test carries on.
  exploreToolReply Ok(const std::string& args, const worktool::WorkCaller* as = nullptr) {
    exploreToolReply r = Call(args, as);
    EXPECT_FALSE(r.isError) << args << "\n" << r.text;
    return r;
  }
  // E-1 opened, its first round tied to ses_w1 and asked.
  void Asked() {
    // The order matters: the round must be tied to the session before that session can ask.
    // Afterwards E-1/round-1 waits for the owner, the state that the answer tests start from.
    Ok(R"({"action":"open","title":"Team page","question":"Should teams get a page?"})");
    Ok(R"({"action":"round","exploration":"E-1"})");
    Ok(R"({"action":"ask","exploration":"E-1"})");
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order.
  testing::TempDir dir_;
  std::unique_ptr<work::SQLite> store_;
  worktool::WorkCaller caller_;
  config::Config cfg_;
};

// Follows one session from open to ask, then reads the result back. The replies are compared whole
// because the agent acts on their wording.
TEST_F(ExploreTool, TheRoadOfOneSittingAndWhatCountsAsAWrite) {
  exploreToolReply r = Ok(R"({"action":"open","title":"Team page","question":"Should teams get a page?"})");
  EXPECT_EQ(r.text,
            "opened E-1 \"Team page\" in ledger. Call `round` with exploration E-1 to tie this session to its first "
            "sitting.");
  EXPECT_TRUE(r.wrote);
  // Padding and a capital letter are accepted: the action is normalised before dispatch, which
  // itself matches words exactly, and the id is trimmed in dispatch.
  r = Ok(R"({"action":" Round ","exploration":" E-1 "})");
  EXPECT_EQ(r.text,
            "round 1 of E-1 is this session's sitting. Keep the document with `refresh`, record research with "
            "`research`, and close with `ask` — your owner answers go on, shelve or hand.");
  EXPECT_TRUE(r.wrote);
  // A poster of blanks gets no poster sentence; no pull request, no watch.
  r = Ok(std::string(R"({"action":"refresh","exploration":"E-1","ref":")") + kDoc + R"(","version":")" + kCommit +
         R"(","poster":"   "})");
  EXPECT_EQ(r.text, std::string("E-1's document is ") + kDoc + " at " + kCommit + " (round 1).");
  r = Ok(std::string(R"({"action":"refresh","exploration":"E-1","ref":")") + kDoc + R"(","version":")" + kCommit +
         R"(","poster":"docs/explorations/team-page/poster.svg","pr_url":"https://github.com/acme/ledger/pull/7"})");
  // With both arguments given, the poster sentence comes first and the pull request sentence after
  // it.
  EXPECT_EQ(r.text, std::string("E-1's document is ") + kDoc + " at " + kCommit +
                        " (round 1). Its poster is docs/explorations/team-page/poster.svg. Kesh watches its pull "
                        "request and records the merge when it sees it.");
  r = Ok(R"({"action":"research","exploration":"E-1","topic":"rivals","ref":"docs/explorations/team-page/research/rivals.md"})");
  EXPECT_EQ(r.text,
            "recorded research on E-1, round 1: rivals — docs/explorations/team-page/research/rivals.md.");
  r = Ok(R"({"action":"ask","exploration":"E-1"})");
  // No question was passed, so the quoted text is the store's own, built from the round's number
  // and the title. "E-1/round-1" is the round's subject, joined from the exploration and the step
  // key.
  EXPECT_EQ(r.text,
            "asked your owner E-1/round-1: \"Round 1 of E-1 (Team page) is done. Go on with another round, shelve it, "
            "or hand it to mirel?\" — go on, shelve or hand. It waits for their answer; do not sit and wait.");
  EXPECT_TRUE(r.wrote);
  // The question already waits: given back, and still a write (a poke).
  const exploreToolReply again = Ok(R"({"action":"ask","exploration":"E-1"})");
  EXPECT_EQ(again.text, r.text);
  EXPECT_TRUE(again.wrote);

  const exploreToolReply shown = Ok(R"({"action":"show","exploration":"E-1"})");
  EXPECT_FALSE(shown.wrote);
  EXPECT_TRUE(shown.text.starts_with("E-1  Team page  open")) << shown.text;
  // The page also carries the command with which the owner can answer; it is there because the
  // round's question is still waiting.
  EXPECT_NE(shown.text.find("→  kesh explore answer E-1 go_on | shelve \"why\" | hand\n"), std::string::npos)
      << shown.text;
  // The newlines at both ends pin the layout: RESEARCH starts its own line and the first write-up
  // follows directly below it.
  EXPECT_NE(shown.text.find("\nRESEARCH\n  round 1  rivals  docs/explorations/team-page/research/rivals.md\n"),
            std::string::npos)
      << shown.text;
  const exploreToolReply listed = Ok(R"({"action":"list"})");
  EXPECT_FALSE(listed.wrote);
  // The reply begins with the first row, so a session inside a repository gets no scope line.
  EXPECT_TRUE(listed.text.starts_with("E-1  Team page  ")) << listed.text;
  // The newline that opens this suffix shows that the advice starts on a line of its own after the
  // rows.
  EXPECT_TRUE(listed.text.ends_with(
      "\nBefore you discuss an idea, `open` it (or pick the exploration your owner names) and call `round`; a "
      "session with no round does not show under Explorations."))
      << listed.text;
}

// Covers the refusals made before any handler runs, then checks that the database is still empty.
TEST_F(ExploreTool, PreambleRefusalsWriteNothing) {
  // `session` says whether the caller has a session id, and `want` is only a prefix, so the
  // parser's own detail after "JSON: " is left open. "Plan" is quoted back as typed. The show and
  // list rows prove that reading needs a session as well.
  struct Case {
    std::string args;
    bool session;
    std::string want;
  } cases[] = {
      {"{not json", true, "the arguments did not parse as JSON: "},
      {R"({"action":"Plan"})", true,
       "\"Plan\" is not an action of the explore tool — it takes open, round, refresh, research, ask, answer, "
       "shelve, reopen, hand, show, list."},
      {R"({"action":"show","exploration":"E-1"})", false, preambleSessionRefusal("the exploration")},
      {R"({"action":"list"})", false, preambleSessionRefusal("the exploration")},
      {R"({"action":"open","title":"Team page"})", false, preambleSessionRefusal("the exploration")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The repository stays set, so in the rows without a session that is the one thing missing.
    worktool::WorkCaller who = Caller(c.session ? "ses_w1" : "", kRepo);
    const exploreToolReply r = Call(c.args, &who);
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
  // A store without explorations refuses every action with the door's sentence.
  NoExplorations bare(*store_);
  // The arguments and the session are good here, so the refusal can come only from the missing
  // exploration store.
  const exploreToolReply r =
      exploreToolCall(Context::Background(), cfg_, bare, caller_, R"({"action":"open","title":"Team page"})");
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(r.text, "explorations live on a machine's own work store in this version.");
  // Asks the store directly with an empty scope, which covers every repository, so a stray write
  // under another one would show too.
  auto views = store_->Capabilities().explorations->ListExplorations(Context::Background(), "");
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
}

// These calls pass the preamble and fail later. Most rows use actions marked as writes, which
// shows that an error overrides the table's flag.
TEST_F(ExploreTool, StoreRefusalsAreErrorsThatDoNotCountAsWrites) {
  Asked();
  // Another live session may not take the sitting; an unknown id is refused.
  const worktool::WorkCaller other = Caller("ses_w2", kRepo);
  // git could not place this session's folder: where an exploration goes is
  // unknown, not unrecorded.
  worktool::WorkCaller unplaced = Caller("ses_w1", "");
  // Both fields are quoted in the refusal. An empty repository alone is not enough for that text:
  // the reason git gave makes it "could not tell" instead of "is in none".
  unplaced.Cwd = "/home/ada/ledger";
  unplaced.RepositoryUnplaced = "git rev-parse: killed";
  // A null `as` runs the row as ses_w1, the session that holds the round; `want` is again a
  // prefix.
  struct Case {
    std::string args;
    const worktool::WorkCaller* as;
    std::string want;
  } cases[] = {
      {R"({"action":"round","exploration":"E-1"})", &other, "round 1 of E-1 "},
      {R"({"action":"show","exploration":"E-9"})", nullptr, "there is no exploration E-9."},
      {R"({"action":"open","title":"  "})", nullptr, "an exploration needs a title — one line naming the idea."},
      {R"({"action":"refresh","exploration":"E-1","ref":"docs/x.html"})", nullptr, "refresh needs the commit"},
      {R"({"action":"shelve","exploration":"E-1"})", nullptr, "shelving E-1 needs your owner's words"},
      // No option: the one empty option reaches the store, which judges it.
      {R"({"action":"answer","exploration":"E-1","words":"later"})", nullptr,
       "E-1/round-1 is answered go_on, shelve or hand."},
      {R"({"action":"open","title":"Elsewhere","repository":"nowhere/at-all"})", nullptr,
       "\"nowhere/at-all\" is not a repository Kesh can place."},
      {R"({"action":"open","title":"Elsewhere"})", &unplaced,
       "Kesh could not tell which repository /home/ada/ledger, where this session works, belongs to (git "
       "rev-parse: killed), so it cannot tell where the exploration belongs — nothing was written"},
  };
  // The rows share one database. A refusal leaves it unchanged, so E-1/round-1 is still waiting
  // when the answer row is reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const exploreToolReply r = Call(c.args, c.as);
    EXPECT_TRUE(r.isError) << r.text;
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
}

// Goes through both ways to shelve: first by answering the round's question, then, after a reopen,
// by the direct move.
TEST_F(ExploreTool, ARelayedShelveAndReopenNameTheRelay) {
  Asked();
  // Not the session that holds the round. It may not take the sitting, yet it may carry the
  // owner's answer.
  const worktool::WorkCaller relay = Caller("ses_w2", kRepo);
  exploreToolReply r =
      Ok(R"({"action":"answer","exploration":"E-1","option":" shelve ","words":"too early for teams"})", &relay);
  // The padded option is trimmed and quoted by its label, joined to the owner's words. Only the
  // start is compared, since a sentence about who was told may follow.
  EXPECT_TRUE(r.text.starts_with("recorded on E-1/round-1 as a RELAY: «Shelve it (say why) — too early for teams», "
                                 "your owner's words carried by ses_w2, never your own decision."))
      << r.text;
  EXPECT_TRUE(r.wrote);
  // The answer alone has already shelved E-1, so there is something to reopen. This call comes
  // from ses_w1, and the relay named in the reply changes with it.
  r = Ok(R"({"action":"reopen","exploration":"E-1","words":"teams asked again"})");
  EXPECT_EQ(r.text, "E-1 is open — reopened — on your owner's words, recorded verbatim as a RELAY carried by ses_w1.");
  r = Ok(R"({"action":"shelve","exploration":"E-1","words":"not this quarter"})");
  // The start and the end are checked separately, which leaves room for more detail in the state
  // sentence between them.
  EXPECT_TRUE(r.text.starts_with("E-1 is shelved — «not this quarter»")) << r.text;
  EXPECT_TRUE(r.text.ends_with(" — on your owner's words, recorded verbatim as a RELAY carried by ses_w1.")) << r.text;
  // A second shelve is the store's refusal.
  r = Call(R"({"action":"shelve","exploration":"E-1","words":"again"})");
  // Call is used instead of Ok because this one must fail: E-1 is already shelved by the move
  // above.
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.wrote);
}

// Handing over takes two calls: the owner's answer `hand` comes first, then the `hand` action
// brings the plan document and the words again.
TEST_F(ExploreTool, HandNamesThePlanDocumentTwice) {
  Asked();
  Ok(R"({"action":"answer","exploration":"E-1","option":"hand","words":"mirel should plan it"})");
  const exploreToolReply r =
      Ok(R"({"action":"hand","exploration":"E-1","ref":"docs/explorations/team-page/plan.md","words":"hand it over"})");
  EXPECT_EQ(r.text,
            "E-1 is handed to mirel: docs/explorations/team-page/plan.md. Say to your owner, as your last line: next: "
            "run mirel with docs/explorations/team-page/plan.md.");
  EXPECT_TRUE(r.wrote);
}

TEST_F(ExploreTool, ListScopes) {
  // A session in no repository, with no explorations anywhere.
  const worktool::WorkCaller nowhere = Caller("ses_w1", "");
  // An empty repository has no key, so the scope line is printed even though no rows follow it.
  exploreToolReply r = Ok(R"({"action":"list"})", &nowhere);
  EXPECT_EQ(r.text,
            "every repository on this machine — run it inside a repository, or pass `repository`, for one\n"
            "there are no explorations here yet. Before you discuss any idea, call `open` (a title and a question), "
            "then `round` with the new id — until a round is tied, this session does not show under Explorations.");
  EXPECT_FALSE(r.wrote);
  // Opened by the default caller, so it belongs to ledger; the caller with no repository can see
  // it only through the wide scope.
  Ok(R"({"action":"open","title":"Team page"})");
  // From nowhere every repository's explorations; in ledger, no scope line;
  // naming ledger from nowhere scopes to it.
  r = Ok(R"({"action":"list"})", &nowhere);
  // The first row follows the scope line directly, with no blank line between.
  EXPECT_TRUE(r.text.starts_with("every repository on this machine — run it inside a repository, or pass "
                                 "`repository`, for one\nE-1  Team page  "))
      << r.text;
  // Starting with the row itself proves that the scope line is absent.
  r = Ok(R"({"action":"list"})");
  EXPECT_TRUE(r.text.starts_with("E-1  Team page  ")) << r.text;
  // The short name is resolved through the index given in Caller, and that turns the wide list
  // into ledger's own.
  r = Ok(R"({"action":"list","repository":"acme/ledger"})", &nowhere);
  EXPECT_TRUE(r.text.starts_with("E-1  Team page  ")) << r.text;
}

// Parses the schema and checks its parts, so a change in the prose of a description does not break
// the test.
TEST(ExploreToolSchema, ListsElevenActionsThreeOptionsAndOnlyStrings) {
  auto doc = json::Document::Parse(exploreToolSchema());
  ASSERT_TRUE(doc);
  json::Value root = doc->root();
  EXPECT_EQ(root.Get("name").String(), std::optional<std::string_view>("explore"));
  const std::string desc(root.Get("description").String().value_or(""));
  // A blank line has to survive the JSON encoding, keeping the description in two paragraphs.
  EXPECT_NE(desc.find("\n\n"), std::string::npos);
  json::Value props = root.Get("inputSchema").Get("properties");
  std::vector<std::string> actions, options, names;
  props.Get("action").Get("enum").ForEachElement([&](json::Value v) {
    actions.emplace_back(v.String().value_or(""));
    return true;
  });
  props.Get("option").Get("enum").ForEachElement([&](json::Value v) {
    options.emplace_back(v.String().value_or(""));
    return true;
  });
  // Vector equality includes order, so the choices must follow the action table row by row.
  EXPECT_EQ(actions, exploreToolActions());
  // The stored value is "go_on" with an underscore; the replies write it as "go on".
  EXPECT_EQ(options, (std::vector<std::string>{"go_on", "shelve", "hand"}));
  // The same fourteen names as the keys of exploreToolArgs. A name missing from the schema has no
  // type and fails the comparison.
  for (const char* name : {"action", "exploration", "title", "question", "repository", "ref", "version", "stated",
                           "pr_url", "poster", "topic", "helper_run", "option", "words"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(props.Get(name).Get("type").String(), std::optional<std::string_view>("string"));
  }
  std::vector<std::string> required;
  root.Get("inputSchema").Get("required").ForEachElement([&](json::Value v) {
    required.emplace_back(v.String().value_or(""));
    return true;
  });
  // Compares the whole list, so making a second argument required would fail here.
  EXPECT_EQ(required, std::vector<std::string>{"action"});
}

}  // namespace
}  // namespace kesh::plantool::explore_tool_test
