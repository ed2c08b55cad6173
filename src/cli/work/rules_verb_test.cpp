// `kesh rules`: the listed text over rules documents, the list through the
// real binary under a temp HOME with and without a verified sign-in, and
// the changes sent to a stand-in daemon on a real socket.
#include "cli/work/rules_verb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "cli/common/testing/e2e_home.h"
#include "work/asks/rules.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "cli/common/termout.h"
#include "testing/captured_file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli::rules_verb_test {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// A fixed instant that the rules and offers below are dated from. rulesListText takes its time as
// an argument, so every stamp and age in the expected text can be worked out exactly.
const Time kNow = FromUnix(1'800'000'000);

// Gives a live rule, neither paused nor removed. Repository is left unset, which is why these
// rules are listed with the whole "github.com/octo/app" from the facts, while an offer that has a
// Repository is listed as "app".
work::Rule MakeRule(std::string id, Time created) {
  work::Rule r;
  r.ID = std::move(id);
  r.Owner = "octo";
  r.Facts = {"mirel", "github.com/octo/app", "merge-style", "one_of", {"rebase", "squash"}};
  r.Answer = {"squash"};
  r.Labels = {{"squash", "Squash it"}};
  r.CreatedAt = created;
  return r;
}

TEST(RulesListText, OffersRulesStatesAndTheEmptyList) {
  const std::string empty =
      "No standing rules. Kesh offers one after you answer the same question the same way 3 times.\n";
  EXPECT_EQ(rulesListText({}, std::nullopt, kNow), empty);

  // A closed offer and a removed rule stay in the document but count as nothing to list, so the
  // answer is the same sentence an empty document gives.
  work::Rules closed;
  work::RuleOffer gone;
  gone.ID = "O1";
  gone.ClosedAt = kNow;
  closed.Offers.push_back(gone);
  work::Rule removed = MakeRule("R1", kNow);
  removed.RemovedAt = kNow;
  closed.RuleList.push_back(removed);
  EXPECT_EQ(rulesListText(closed, std::nullopt, kNow), empty);

  work::Rules doc;
  work::RuleOffer o;
  o.ID = "O2";
  o.Facts = {"mirel", "github.com/octo/app", "ship-it", "one_of", {}};
  o.Repository = "remote:github.com/octo/app";
  // Two answers with a label for just the first: "yes" is shown as its label in curly quotes, and
  // "later" falls back to its bare id in straight quotes.
  o.Answer = {"yes", "later"};
  o.Labels = {{"yes", "Ship it"}};
  o.Times = 3;
  o.OfferedAt = kNow;
  doc.Offers.push_back(o);
  work::RuleOffer resume = o;
  // Differs from O2 in two ways, each with its own effect on the text: without a Repository the
  // full name from the facts is shown, and with a ResumeRule the second line asks to resume R12
  // and names no decline command.
  resume.ID = "O3";
  resume.Repository = "";
  resume.ResumeRule = "R12";
  doc.Offers.push_back(resume);
  // One day past the 30 days after which an unused rule is called out, so the same two rules serve
  // both the run without uses and the run with them.
  const Time old = kNow - 31 * 24 * kHour;
  doc.RuleList.push_back(MakeRule("R7", old));
  work::Rule paused = MakeRule("R12", old);
  paused.PausedAt = kNow - kHour;
  doc.RuleList.push_back(paused);

  // Offers come before rules. A head is padded to 11 columns, which is also the indent of the
  // second lines: "offer O2" takes 8 and gets 3 spaces, "R7" takes 2 and gets 9. "R12 · paused" is
  // already 12 wide, so a single space follows it.
  const std::string offers =
      "offer O2   mirel · app · ship-it — “Ship it”, \"later\" · 3 times · since " + Stamp(kNow) +
      "\n"
      "           make it a rule: `kesh rules make O2` · not now: `kesh rules decline O2`\n"
      "offer O3   mirel · github.com/octo/app · ship-it — “Ship it”, \"later\" · 3 times · since " +
      Stamp(kNow) +
      "\n"
      "           resume R12? `kesh rules make O3`\n";
  // With no uses read, even the 31-day-old R7 is not called unused: not knowing the uses is kept
  // apart from knowing there were none, and the rule's creation time is shown in their place.
  EXPECT_EQ(rulesListText(doc, std::nullopt, kNow),
            offers + "R7         mirel · github.com/octo/app · merge-style — “Squash it” · made " + Stamp(old) +
                " — it answers the next such question as it is asked\n"
                "           pause: `kesh rules pause R7` · remove: `kesh rules remove R7`\n"
                "R12 · paused mirel · github.com/octo/app · merge-style — “Squash it” · made " +
                Stamp(old) + " — it answers the next such question as it is asked · paused " +
                Stamp(kNow - kHour) +
                "\n"
                "           resume: `kesh rules resume R12` · remove: `kesh rules remove R12`\n");

  // With the uses read: a rule that never fired in 31 days is stale; one
  // that fired yesterday is not.
  std::map<std::string, work::RuleUse> uses = {{"R12", {2, kNow - 24 * kHour}}};
  // R7 is missing from a map that was read, and that counts as zero uses, not as unknown. R12 has
  // 2 uses, the last a day ago, and keeps its paused mark after them.
  const std::string text = rulesListText(doc, uses, kNow);
  EXPECT_NE(text.find("— “Squash it” · fired 0 · not used in 30 days\n"), std::string::npos) << text;
  EXPECT_NE(text.find("— “Squash it” · fired 2 · last " + Stamp(kNow - 24 * kHour) + " · paused "),
            std::string::npos)
      << text;
}

// An id is shown bare when it has no label and also when its label is empty, as "c" shows. Bare
// ids are escaped, so b" comes out as "b\"". No ids give an empty text, without separators.
TEST(RuleAnswerWords, LabelsInCurlyQuotesAndBareIdsQuoted) {
  EXPECT_EQ(ruleAnswerWords({"a", "b\"", "c"}, {{"a", "Alpha"}, {"c", ""}}), "“Alpha”, \"b\\\"\", \"c\"");
  EXPECT_EQ(ruleAnswerWords({}, {}), "");
}

// The verb run in this process against a socket path, with what it wrote.
struct Ran {
  int code;
  std::string out, err;
};
// Runs the verb as the signed-in "octo", so a change gets past the sign-in check and reaches the
// socket. The state folder can be empty because none of these calls lists rules.
Ran Main(const std::vector<std::string>& args, const std::string& socket, RulesBounds bounds = {}) {
  kesh::testing::CapturedFile out, err;
  const int code = rulesMain(args, "", socket, "octo", out.file(), err.file(), bounds);
  return {code, out.text(), err.text()};
}

// A change with too few or too many words must stop before the socket is tried. The path names no
// socket, so a verb that went on to dial would end with code 1 and the sentence about a daemon
// that is not running, instead of code 2 and its own usage line.
TEST(RulesVerb, WordsAndUsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"make"}, 2, "kesh rules make <offer>\n"},
      {{"make", "O1", "O2"}, 2, "kesh rules make <offer>\n"},
      {{"pause"}, 2, "kesh rules pause <rule>\n"},
      {{"remove", "R1", "x"}, 2, "kesh rules remove <rule>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = Main(c.args, "/nonexistent/kesh.sock");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // An unknown word prints the whole usage on the error stream with code 2. Asking for help prints
  // it on the output with code 0, so it can be piped.
  Ran bad = Main({"frob"}, "");
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("kesh rules                    the standing rules and the open offers\n"));
  Ran help = Main({"--help"}, "");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("\"not now\" — Kesh offers again after 3 more identical answers\n"), std::string::npos);
  EXPECT_TRUE(help.out.ends_with("recorded as the rule's, never as yours.\n"));
}

TEST(RulesVerb, AChangeGoesToTheDaemonAndItsAnswersAreRead) {
  using e2e::StandInDaemon;
  // The daemon's answer is one JSON object ended by a newline, and its detail is what the verb
  // prints, with a newline added.
  const std::string ok = R"({"type":"rules_result","ok":true,"verb":"make","offer":"O1","detail":"R1 made."})" "\n";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    StandInDaemon::End end;
    int code;
    std::string out, err;
  };
  // 71,680 bytes inside a single line. The reader has to take in a line this long and pass over it
  // whole, or the answer that follows would be lost or misread.
  const std::string big(70 * 1024, 'x');
  const Case cases[] = {
      {"answer after a snapshot, a heartbeat and a long line",
       {R"({"type":"snapshot","rev":{}})" "\n", R"({"type":"heartbeat"})" "\n",
        R"({"type":"note","text":")" + big + "\"}\n", ok},
       StandInDaemon::End::kHold, 0, "R1 made.\n", ""},
      {"older daemon", {R"({"type":"error","error":"unknown type rules"})" "\n"}, StandInDaemon::End::kHold, 1, "",
       "kesh rules: this daemon does not know standing rules — upgrade it\n"},
      {"other error", {R"({"type":"error","error":"  no such offer  "})" "\n"}, StandInDaemon::End::kHold, 1, "",
       "kesh rules: no such offer\n"},
      {"blank error", {R"({"type":"error","error":" "})" "\n"}, StandInDaemon::End::kHold, 1, "",
       "kesh rules: the daemon answered with an error and no words\n"},
      {"refused", {R"({"type":"rules_result","ok":false,"verb":"make","detail":" O1 is closed "})" "\n"},
       StandInDaemon::End::kHold, 1, "", "kesh rules: O1 is closed\n"},
      {"refused in silence", {R"({"type":"rules_result","ok":false,"verb":"make"})" "\n"},
       StandInDaemon::End::kHold, 1, "", "kesh rules: the daemon refused, and said nothing more\n"},
      {"hung up", {}, StandInDaemon::End::kClose, 1, "", "kesh rules: the daemon did not answer: EOF\n"},
  };
  // Every case sends the same change and differs just in what comes back. Lines of other types are
  // skipped until an error or a rules_result arrives, detail and error texts are trimmed, and a
  // blank one is replaced by a sentence so that a failure is never silent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    Ran r = Main({"make", "O1"}, d.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The request is one line and leaves out the member that does not apply: make carries an offer
    // and no rule.
    EXPECT_EQ(d.request(), R"({"type":"rules","verb":"make","offer":"O1"})" "\n");
  }
  // Silence until the exchange's bound (shortened here from 10 s).
  StandInDaemon quiet({}, StandInDaemon::End::kHold);
  Ran r = Main({"pause", "r3"}, quiet.path(), RulesBounds{2 * kSecond, 200 * kMillisecond});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh rules: the daemon did not answer: ")) << r.err;
  EXPECT_NE(r.err.find("i/o timeout"), std::string::npos) << r.err;
  // The id goes out as it was typed, in lower case; the verb does not rewrite it.
  EXPECT_EQ(quiet.request(), R"({"type":"rules","verb":"pause","rule":"r3"})" "\n");

  // With no socket file the dial itself fails, and this gets its own sentence, because nothing was
  // sent and the daemon cannot have acted.
  TempDir none;
  r = Main({"decline", "O1"}, none.Sub("kesh.sock"));
  EXPECT_EQ(r.err, "kesh rules: the daemon is not running; rules are changed only through it\n");
  EXPECT_EQ(r.code, 1);
}

// Runs the built binary with its home and state folder inside the test's temp folder, so nothing
// of the real user is read. The binary and "rules" are put in front of the words a test passes.
ProgramResult Kesh(const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), {KESH_BINARY, "rules"});
  return kesh::testing::RunProgram(args, {"HOME=" + home, "KESH_STATE_DIR=" + home + "/state",
                                          "PATH=/usr/bin:/bin", "TZ=UTC"});
}

// Writes a sign-in for the login and narrows the modes of the file and its folder. A failed ASSERT
// returns from this helper alone and not from the calling test, and it needs the helper to return
// void.
void SignIn(const std::string& state, const std::string& login) {
  WriteFile(state + "/team.json", R"({"key":"ksh_test","login":")" + login + R"(","name":"Octo"})");
  ASSERT_EQ(::chmod((state + "/team.json").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
}

// Not signed in, this machine's owner reads the rules on it, and is told
// what a change needs and which step gives it, before any daemon is asked.
TEST(RulesVerb, WithoutASignInTheListIsShownAndAChangeNamesTheStepThatSignsIn) {
  TempDir home;
  const std::string state = home.Sub("state");
  // One sentence serves both uses: after the list it stands alone, so its first letter is replaced
  // by a capital A and a full stop is added, while a refused change prints it unaltered after the
  // verb's name.
  const std::string sign_in = std::string(work::kRulesNeedSignIn);
  ProgramResult r = Kesh(home.path(), {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "No standing rules. Kesh offers one after you answer the same question the same way 3 times.\nA" +
                       sign_in.substr(1) + ".\n");
  EXPECT_NE(sign_in.find("`kesh login`"), std::string::npos);
  EXPECT_NE(sign_in.find("`kesh team serve --help`"), std::string::npos);

  work::Rules doc;
  // The document belongs to "someone" and nobody is signed in. The list is shown all the same,
  // unlike the case of a person signed in under another login.
  doc.Version = 1;
  doc.Owner = "someone";
  doc.RuleList.push_back(MakeRule("R1", kNow));
  WriteFile(state + "/rules.json", *json::Encode(doc));
  r = Kesh(home.path(), {"ls"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("R1 ")) << r.out;
  r = Kesh(home.path(), {"--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Decoding the output as work::Rules shows that the JSON form has the same shape as rules.json
  // itself.
  Result<work::Rules> shown = json::Decode<work::Rules>(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(shown->RuleList.size(), 1u) << r.out;

  // No daemon runs here, so getting the sign-in sentence and not the one about a missing daemon
  // proves that the sign-in is checked first. The prefix also names the change, as in "kesh rules
  // make: ".
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"make", "O1"}, {"decline", "O1"}, {"pause", "R1"}, {"remove", "R1"}}) {
    SCOPED_TRACE(change[0]);
    r = Kesh(home.path(), change);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kesh rules " + change[0] + ": " + sign_in + "\n");
  }
}

TEST(RulesVerb, TheListNeverShowsAnothersToASignedInPerson) {
  TempDir home;
  const std::string state = home.Sub("state");
  ProgramResult r;
  WriteFile(state + "/x", "");
  SignIn(state, "octo");
  // A word past the list's is refused, not dropped.
  EXPECT_EQ(Kesh(home.path(), {"list", "more"}).exit_code, 2);
  r = Kesh(home.path(), {"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No standing rules. Kesh offers one after you answer the same question the same way 3 times.\n");

  work::Rules doc;
  doc.Version = 1;
  // The rule inside names "octo" as its owner and the document names "someone". The document's
  // owner is the one compared with the sign-in, so octo is not shown the rule.
  doc.Owner = "someone";
  doc.RuleList.push_back(MakeRule("R1", kNow));
  WriteFile(state + "/rules.json", *json::Encode(doc));
  r = Kesh(home.path(), {"ls"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "standing rules on this machine belong to someone; sign in as them to see or change them\n");
  EXPECT_EQ(r.err, "");
  // As JSON too, another owner's rules are not shown: only whose they are.
  r = Kesh(home.path(), {"--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Version and owner are kept, and both lists are written as empty arrays instead of being left
  // out, so a script can read them without a special case.
  EXPECT_EQ(r.out, R"({"version":1,"owner":"someone","rules":[],"offers":[]})" "\n");
  doc.Owner = "octo";
  WriteFile(state + "/rules.json", *json::Encode(doc));
  r = Kesh(home.path(), {"list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto shown = json::Decode<work::Rules>(r.out);
  ASSERT_TRUE(shown) << r.out;
  ASSERT_EQ(shown->RuleList.size(), 1u) << r.out;
  EXPECT_EQ(shown->RuleList[0].ID, "R1");
  doc.Owner = "someone";
  WriteFile(state + "/rules.json", *json::Encode(doc));

  // A version above 1 stops changes, not reading: the notice is printed first and the rules still
  // follow it.
  doc.Version = 2;
  doc.Owner = "octo";
  WriteFile(state + "/rules.json", *json::Encode(doc));
  // Kept to compare with the file after the run, since listing must leave every byte as it was,
  // above all in a newer format.
  const std::string before = kesh::testing::ReadFile(state + "/rules.json");
  r = Kesh(home.path(), {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("rules.json was written by a newer Kesh; this daemon will not change it\nR1 "))
      << r.out;
  // No work.db: the uses are not read, and the state is the "made" one.
  EXPECT_NE(r.out.find(" · made "), std::string::npos) << r.out;
  EXPECT_EQ(kesh::testing::ReadFile(state + "/rules.json"), before);

  // A file that cannot be parsed is an error with code 1. Treating it as empty would tell the
  // owner that there are no rules.
  WriteFile(state + "/rules.json", "{");
  r = Kesh(home.path(), {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh rules: rules could not be read — rules.json will not parse: ")) << r.err;

  // rules.json is still broken, yet the change is not stopped by it: it goes on to the socket and
  // reports that nothing listens there.
  r = Kesh(home.path(), {"make", "O1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh rules: the daemon is not running; rules are changed only through it\n");
}


// Against the real daemon: an open offer made into a rule through the
// socket, and the list then shows it.
TEST(RulesVerbE2E, TheRealDaemonMakesTheOfferedRule) {
  // The sign-in and rules.json are put in place before the daemon starts, because from then on the
  // daemon is the one writer of that file.
  e2e::Home h;
  std::filesystem::create_directories(h.state());
  SignIn(h.state(), "octo");
  work::Rules doc;
  doc.Version = 1;
  doc.Owner = "octo";
  work::RuleOffer o;
  o.ID = "O1";
  o.Facts = {"mirel", "github.com/octo/app", "merge-style", "one_of", {"rebase", "squash"}};
  // The made rule takes this over from the offer, which is why the list at the end shows "app" and
  // not the full name.
  o.Repository = "remote:github.com/octo/app";
  o.Answer = {"squash"};
  o.Labels = {{"squash", "Squash it"}};
  o.Times = 3;
  o.OfferedAt = kNow;
  o.Login = "octo";
  doc.Offers.push_back(o);
  WriteFile(h.state() + "/rules.json", *json::Encode(doc));

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  ProgramResult r = h.Kesh({"rules", "make", "O1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The sentence is the daemon's own detail, passed on by the verb. The document held no rules, so
  // the new one is numbered R1.
  EXPECT_EQ(r.out, "made rule R1 — it answers the next such question as it is asked\n");
  r = h.Kesh({"rules"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The comparison stops before the rule's state, since what follows depends on the real clock of
  // this run.
  EXPECT_TRUE(r.out.starts_with("R1         mirel · app · merge-style — “Squash it” · ")) << r.out;
  e2e::StopAndExpectDrain(*serving.daemon);
}

}  // namespace
}  // namespace kesh::cli::rules_verb_test
