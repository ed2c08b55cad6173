// `kesh scratchpad` over a real registry.db in a temp state folder (the
// folder-to-repository seam replaced), its refusals that change nothing,
// and the pin's exchange with a stand-in daemon on a real socket.
#include "cli/work/scratchpad_verb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/common/testing/stand_in_daemon.h"
#include "registry/store.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"
#include "worktool/caller.h"

namespace kesh::cli::scratchpad_verb_test {
namespace {

using e2e::StandInDaemon;

// The replaced seam gives this id to a folder under the fixture's temp folder, so a test can name
// the repository by path or by id and mean the same one.
constexpr std::string_view kRepo = "remote:github.com/octo/app";

struct Ran {
  int code;
  std::string out, err;
};

// Each test gets its own state folder and registry. Nothing is started on cfg_.Socket, so an exit
// code of 0 from set or unset also shows that the write succeeds with no daemon listening.
class ScratchpadVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.StateDir = dir_.Sub("state");
    cfg_.Socket = dir_.Sub("state/kesh.sock");
    // The seam is reached by reference and outlives the test, so the former function is kept here
    // and put back in TearDown. Without that, later tests in the same binary would resolve folders
    // through this fixture's lambda.
    saved_ = worktool::resolveScratchpadRepository();
    const std::string checkout = dir_.path();
    worktool::resolveScratchpadRepository() = [checkout](const std::string& folder) {
      // A plain prefix test on the text of the path: "/" does not start with the temp folder and
      // gets the empty answer, which the verb reports as being outside a checkout. A path that
      // does not exist below the temp folder still gets kRepo.
      return folder.starts_with(checkout) ? std::string(kRepo) : std::string();
    };
  }
  void TearDown() override { worktool::resolveScratchpadRepository() = saved_; }
  Ran Run(const std::vector<std::string>& args) {
    kesh::testing::CapturedFile out, err;
    // The clock is a fixed moment, so nothing the verb writes depends on when the test runs.
    const int code = scratchpadCommand(args, out.file(), err.file(), cfg_, FromUnix(1'800'000'000));
    return {code, out.text(), err.text()};
  }
  // The raw bytes of the registry file; comparing them catches a write that a later show would not
  // print.
  std::string DB() { return kesh::testing::ReadFile(cfg_.StateDir + "/registry.db"); }

  kesh::testing::TempDir dir_;
  config::Config cfg_;
  std::function<std::string(const std::string&)> saved_;
};

TEST_F(ScratchpadVerb, SetShowAndUnsetThroughTheRegistry) {
  // Nothing is stored yet, and the folder alone is enough to name the repository, so show answers
  // with the defaults instead of an error.
  Ran r = Run({"show", dir_.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRepo) + "\n  pr_headings  none (no pull-request heading is read)  (the defaults)\n");

  r = Run({"set", dir_.path(), "pr_headings", "Not acted on|Follow-ups"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRepo) +
                       ": the Scratchpad lists items under these pull-request headings: Not acted on | Follow-ups\n");
  // Prefix in capitals: the lookup still finds what was stored under kRepo, while both the plain
  // and the JSON output repeat the id as it was typed.
  r = Run({"show", "REMOTE:github.com/octo/app"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "REMOTE:github.com/octo/app\n  pr_headings  Not acted on | Follow-ups  (set by you)\n");
  r = Run({"show", "REMOTE:github.com/octo/app", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"repository":"REMOTE:github.com/octo/app","pr_headings":["Not acted on","Follow-ups"],"from":"you"})"
            "\n");

  r = Run({"unset", dir_.path(), "pr_headings"});
  EXPECT_EQ(r.out, std::string(kRepo) + ": pr_headings is back to the defaults\n");
  // Unsetting twice is no error: the second run exits 0 and only its sentence differs. The folder
  // still resolves through the seam, which is why this works where the bare id below does not.
  r = Run({"unset", dir_.path(), "pr_headings"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRepo) + ": pr_headings was already the defaults\n");
  // With nothing of it left in the registry, its id is no longer known.
  r = Run({"unset", std::string(kRepo), "pr_headings"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Kesh does not know the repository"), std::string::npos) << r.err;
}

TEST_F(ScratchpadVerb, AFileMadeWithoutTheScratchpadsTablesGetsThemFromTheWriter) {
  {
    // As a verb that keeps none of them (`kesh session bind`) makes it,
    // with no daemon ever opening it.
    auto reg = registry::Registry::New(cfg_.StateDir);
    ASSERT_TRUE(reg->LastJournalSeq());
    // Closed before the first Run, so the verb opens the file by itself and not beside this
    // handle.
    ASSERT_TRUE(reg->Close());
  }
  // The read runs before any write has touched the file, so it has to cope with the file as it was
  // left above; the set then stores a heading and the last show reads it back.
  Ran r = Run({"show", dir_.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("(the defaults)"), std::string::npos) << r.out;
  r = Run({"set", dir_.path(), "pr_headings", "Risks"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Run({"show", dir_.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kRepo) + "\n  pr_headings  Risks  (set by you)\n");
}

TEST_F(ScratchpadVerb, RefusalsChangeNothing) {
  // A stored value comes first, so there is a file to compare and a setting that a faulty refusal
  // could overwrite.
  ASSERT_EQ(Run({"set", dir_.path(), "pr_headings", "Kept"}).code, 0);
  const std::string before = DB();
  // With "é" in front this makes 81 characters and is refused. The accepted value further down,
  // "é" and 79 letters, is 80 characters but 81 bytes in UTF-8, so the limit counts characters and
  // not bytes.
  const std::string h80(80, 'h');
  std::vector<std::string> twelve(12, "a");
  // Twelve equal headings, "a|a|…|a". Adding "|b" is refused as more than 12 although only two
  // differ, so repeats count towards the limit.
  std::string v12 = kesh::Join(std::span<const std::string>(twelve), "|");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first value has both a comma and an empty heading, and the comma is what gets reported. "
  // --- " and "remote: " come back trimmed in their messages. The missing folder lies under the
  // temp folder, where the seam would name kRepo, so that refusal comes from the verb's own look
  // at the path.
  const Case cases[] = {
      {"comma first", {"set", dir_.path(), "pr_headings", "---,a||b"}, 1,
       "kesh scratchpad: separate headings with |, not commas: \"Not acted on|Follow-ups\"; nothing was changed\n"},
      {"empty heading", {"set", dir_.path(), "pr_headings", "a||b"}, 1,
       "kesh scratchpad: a heading is empty: give each one words, with one | between two headings; nothing was "
       "changed\n"},
      {"no words", {"set", dir_.path(), "pr_headings", "a| --- "}, 1,
       "kesh scratchpad: \"---\" is not a heading: it has no words; nothing was changed\n"},
      {"81 characters", {"set", dir_.path(), "pr_headings", "é" + h80}, 1,
       "kesh scratchpad: a heading holds at most 80 characters; nothing was changed\n"},
      {"13 headings", {"set", dir_.path(), "pr_headings", v12 + "|b"}, 1,
       "kesh scratchpad: give at most 12 headings; nothing was changed\n"},
      {"another setting", {"unset", dir_.path(), "headings"}, 1,
       "kesh scratchpad: \"headings\" is not a setting; the one setting is pr_headings\n"},
      {"unknown id", {"show", "remote:github.com/octo/other"}, 1,
       "kesh scratchpad: Kesh does not know the repository remote:github.com/octo/other: nothing of it is on this "
       "machine. Give its id as the Scratchpad shows it, or a path inside its checkout\n"},
      {"prefix alone", {"show", "remote: "}, 1,
       "kesh scratchpad: \"remote:\" names no repository: give the whole id (remote:github.com/octo/app)\n"},
      {"outside a checkout", {"show", "/"}, 1, "kesh scratchpad: / is not inside a git checkout Kesh can name\n"},
      {"not a folder", {"show", dir_.Sub("missing")}, 1,
       "kesh scratchpad: \"" + dir_.Sub("missing") + "\" is not a repository id or a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DB(), before);
  }
  // The bounds themselves are accepted.
  EXPECT_EQ(Run({"set", dir_.path(), "pr_headings", "é" + std::string(79, 'h')}).code, 0);
  EXPECT_EQ(Run({"set", dir_.path(), "pr_headings", v12}).code, 0);

  struct Usage {
    std::vector<std::string> args;
    int code;
    bool on_out;
  };
  // The usage text goes to out for a bare call and for help, though only help exits 0; incomplete
  // arguments and the unknown "-help" send it to err with 2.
  for (const Usage& u : {Usage{{}, 2, true}, Usage{{"help"}, 0, true}, Usage{{"-help"}, 2, false},
                         Usage{{"show"}, 2, false}, Usage{{"set", ".", "pr_headings"}, 2, false}}) {
    Ran r = Run(u.args);
    EXPECT_EQ(r.code, u.code);
    EXPECT_TRUE((u.on_out ? r.out : r.err).starts_with("kesh scratchpad — the Scratchpad's settings"));
  }
}

TEST(ScratchpadRequest, TheDaemonsAnswers) {
  wire::ScratchpadRequest req;
  req.verb = "pin";
  req.repository = std::string(kRepo);
  req.words = "call the bank";
  req.agent = "ostra";
  req.session = "ses_000000000001";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    StandInDaemon::End end;
    std::string ok_detail, err;
  };
  const Case cases[] = {
      {"ok after other lines",
       {R"({"type":"heartbeat"})" "\n", R"({"type":"scratchpad_result","ok":true,"verb":"pin","detail":"Pinned."})" "\n"},
       StandInDaemon::End::kHold, "Pinned.", ""},
      {"older daemon", {R"({"type":"error","error":"unknown type scratchpad"})" "\n"}, StandInDaemon::End::kHold, "",
       "this Kesh keeps no Scratchpad yet — update it; nothing was pinned"},
      {"blank error", {R"({"type":"error","error":""})" "\n"}, StandInDaemon::End::kHold, "",
       "Kesh answered with an error and no words — nothing was pinned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInDaemon d(c.lines, c.end);
    Result<wire::ScratchpadResult> r = scratchpadRequest(d.path(), req);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->detail, c.ok_detail);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
    // The whole line is compared, so the order of the fields and the closing newline are fixed
    // too. The type is not set on req; the encoding adds it.
    EXPECT_EQ(d.request(), R"({"type":"scratchpad","verb":"pin","repository":"remote:github.com/octo/app",)"
                           R"("words":"call the bank","agent":"ostra","session":"ses_000000000001"})" "\n");
  }
  // The daemon takes the request and says nothing. The 200 ms bound replaces the default 25 s, and
  // since the request may have been acted on, the sentence must not claim that nothing was pinned.
  StandInDaemon quiet({}, StandInDaemon::End::kHold);
  Result<wire::ScratchpadResult> r = scratchpadRequest(quiet.path(), req, 200 * kMillisecond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Kesh did not answer the pin, so it may not have been kept — look for it on the Scratchpad before "
            "pinning again");
  // No socket exists in this folder, so the request never leaves and the error can say for certain
  // that nothing was pinned.
  kesh::testing::TempDir none;
  r = scratchpadRequest(none.Sub("kesh.sock"), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Kesh is not running, so nothing was pinned")) << r.error().text();
}

}  // namespace
}  // namespace kesh::cli::scratchpad_verb_test
