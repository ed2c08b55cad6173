// The explorations topic and the exploration detail over a real socket:
// explorations written through the store's own verbs on the daemon's
// work.db, mirel declared by a repository checked out in a real git folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "work/explorations/explore.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

// The function returns void because ASSERT_EQ needs that; a failure ends this helper, not the
// calling test. The identity is passed on the command line so that a commit works without any git
// configuration on the machine. The output is dropped, so the failure message shows the command
// instead.
void ExsGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Sends one request and reads past other lines until a detail result comes. It matches the message
// type and not the request id, so a connection may have only one request open at a time. The 60
// seconds apply to each line read, and a read that yields nothing gives an empty string, which
// fails the caller's checks.
std::string ExsAsk(testing::SocketClient& c, const std::string& request) {
  EXPECT_TRUE(c.Send(request));
  std::optional<std::string> line = c.ReadLine(60 * kSecond);
  while (line && line->find("exploration_detail_result") == std::string::npos) line = c.ReadLine(60 * kSecond);
  return line.value_or("");
}

bool Has(const std::string& l, const std::string& part) { return l.find(part) != std::string::npos; }

TEST(ExplorationsSocket, TheTopicListsExplorationsAndTheDetailOpensOne) {
  testing::TempDir tmp;
  const std::string own = tmp.Sub("own");
  // Creating the inner folder creates the checkout's own folder too, which git needs before its
  // first command runs there.
  std::filesystem::create_directories(own + "/.kesh");
  ExsGit(own, "init -q -b main");
  // This origin corresponds to the id remote:github.com/acme/own, under which the second
  // exploration is opened below.
  ExsGit(own, "remote add origin https://github.com/acme/own.git");
  testing::WriteFile(own + "/.kesh/agent.toml", "[agent]\nname = \"mirel\"\n");
  ExsGit(own, "add -A");
  ExsGit(own, "commit -q -m one");

  // The detail reads' deadline stands still: a loaded machine's slow read
  // of the large exploration is still answered by what it found.
  kesh::testing::FakeClock deadlines;
  testing::DaemonHarnessOptions opts;
  // The harness is given a pointer to the clock, so the clock is declared first and destroyed
  // last.
  opts.deadline_clock = &deadlines;
  auto d = DaemonHarness::StartEngine(opts);
  ASSERT_TRUE(d) << d.error().text();
  // The repository declares its own agent named mirel.
  ASSERT_TRUE((*d)->engine()->Reg()->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = registry::AgentID("acme-own", "mirel");
    a.Name = "mirel";
    a.Declared = true;
    // The path names the file committed above, which ties the agent to that checkout.
    a.DeclaredIn = own + "/.kesh/agent.toml";
    // Rows are shared as const, so an agent is built in full and then put in place; Touch names
    // the row that changed.
    st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
    st.Touch(a.ID);
  }));
  // The subscription comes before the first exploration is written, so no update about them can be
  // missed.
  auto sub = (*d)->Subscribe({"explorations"}, 5 * kSecond);
  ASSERT_TRUE(sub) << sub.error().text();
  auto writer = work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  work::SQLite& w = **writer;
  const Context bg = Context::Background();
  const std::string shop = "remote:github.com/acme/shop";

  // The lambda returns a value, so it can use only EXPECT. On failure it gives an empty id and the
  // test goes on.
  auto open = [&](const std::string& title, const std::string& repo) {
    work::OpenExplorationReq r{.Title = title, .Repository = repo, .Session = "ses_w", .Agent = "wrenfold"};
    auto e = w.Capabilities().explorations->OpenExploration(bg, r);
    EXPECT_TRUE(e) << e.error().text();
    return e ? e->ID : std::string();
  };
  const std::string e1 = open("Team page", shop);
  ASSERT_TRUE(w.Capabilities().explorations->StartRound(bg, {.Exploration = e1, .Session = "ses_w", .Agent = "wrenfold"}));
  // The stated text and the address carry spaces at both ends on purpose: the topic and the detail
  // below must show them trimmed.
  auto refreshed = w.Capabilities().explorations->RefreshRound(bg, {.Exploration = e1,
                                       .Session = "ses_w",
                                       .DocumentRef = "docs/explorations/team/exploration.html",
                                       .DocumentVersion = "abc123",
                                       .Stated = " a first look ",
                                       .PRURL = "  https://github.com/acme/shop/pull/7  "});
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  // Asking ends round 1, which is what makes the topic put the question "Go on, shelve it, or hand
  // it to mirel?" further down.
  auto asked = w.Capabilities().explorations->AskRound(bg, {.Exploration = e1, .Session = "ses_w"});
  ASSERT_TRUE(asked) << asked.error().text();
  const std::string e2 = open("Own page", "remote:github.com/acme/own");
  {
    // The raw connection is held only within this block, so it is let go before the next verb
    // writes.
    auto c = w.core().conn();
    ASSERT_TRUE(c);
    // Handed, as the owner's answer and the hand verb would leave it.
    ASSERT_TRUE((*c)->Run("UPDATE explorations SET state = 'handed', handed_at = ?, handoff_ref = 'docs/plan.md' "
                          "WHERE id = ?",
                          work::stamp(FromCivil(2026, 11, 3, 12, 0)), e2));
    // The three events share this time, which the detail shows as 2026-11-04T12:00:00Z.
    const std::string at = work::stamp(FromCivil(2026, 11, 4, 12, 0));
    auto event = [&](const std::string& kind, const std::string& actor, const std::string& data) {
      ASSERT_TRUE((*c)->Run("INSERT INTO exploration_events (exploration_id, at, kind, actor, data) "
                            "VALUES (?, ?, ?, ?, ?)",
                            e1, at, kind, actor, data));
    };
    // An answer from the forge poll under the key round-2-pr must show in the detail as kind
    // merged with actor kesh.
    event("answered", "the daemon's forge poll", R"({"via":"event","key":"round-2-pr","round":2})");
    // An answer given by a session stays an answer and keeps its words, but its via, key and
    // answer fields must not show.
    event("answered", "ses_w", R"({"via":"event","key":"round-2","words":"looks good","answer":"x","round":2})");
    // The actor cli must show as owner.
    event("shelved", "cli", R"({"words":"not now"})");
  }
  // One more verb write, so the daemon's journal tail sees the store move.
  const std::string e3 = open("Third idea", shop);

  // The title written last is awaited, so the line that matches is a build that also has the
  // earlier explorations.
  auto line = ReadUntil(
      *sub, [&](std::string_view l) { return IsUpdate(l, "explorations") && l.find("Third idea") != l.npos; },
      60 * kSecond);
  ASSERT_TRUE(line) << "no explorations update with every exploration";
  const std::string& l = *line;
  // The expected parts are pieces of raw JSON, so these checks also fix the order of the fields.
  EXPECT_TRUE(Has(l, R"("id":")" + e1 + R"(","title":"Team page")")) << l;
  EXPECT_TRUE(Has(l, R"("step":")" + e1 + R"(/round-1","round":1)")) << l;
  EXPECT_TRUE(Has(l, R"("pull_request":{"url":"https://github.com/acme/shop/pull/7"})")) << l;
  EXPECT_TRUE(Has(l, "Refreshed in round 1; that round's pull request is not merged yet.")) << l;
  EXPECT_TRUE(Has(l, "Round 1 ended. Go on, shelve it, or hand it to mirel?")) << l;
  // The handed date of 3 November 2026 shows in two forms, a short one for the row and a full
  // sentence.
  EXPECT_TRUE(Has(l, "handed 3 Nov · next: run kesh-mirel")) << l;
  EXPECT_TRUE(Has(l, "Handed to mirel on 3 Nov. Next: run kesh-mirel and give it the plan document.")) << l;
  // No registry session was written for ses_w, so the list of sessions is empty.
  EXPECT_TRUE(Has(l, R"("sessions":[],"hash":")")) << l;
  // Open ones first: the handed one comes last.
  EXPECT_LT(l.find("Third idea"), l.find("Own page")) << l;
  EXPECT_LT(l.find("Team page"), l.find("Own page")) << l;

  // Requests go over a connection without a subscription, apart from the topic's updates.
  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  const std::string got = ExsAsk(*c, R"({"type":"exploration_detail","request_id":"r1","exploration":")" + e1 + R"("})");
  EXPECT_TRUE(Has(got, R"("request_id":"r1","exploration":")" + e1 + R"(","status":"ok","fetched_at":")")) << got;
  // The merge event above was for round 2, so round 1's pull request still counts as unmerged.
  EXPECT_TRUE(Has(got, R"("pull_request":{"url":"https://github.com/acme/shop/pull/7","merged":false})")) << got;
  EXPECT_TRUE(Has(got, R"("stated":"a first look")")) << got;
  EXPECT_TRUE(Has(got, R"("research":[])")) << got;
  EXPECT_TRUE(Has(got, R"({"kind":"merged","at":"2026-11-04T12:00:00Z","actor":"kesh","round":2})")) << got;
  // The brace right after the words shows that nothing follows them, the stored answer "x"
  // included.
  EXPECT_TRUE(Has(got, R"({"kind":"answered","at":"2026-11-04T12:00:00Z","actor":"ses_w","round":2,"words":"looks good"})"))
      << got;
  EXPECT_TRUE(Has(got, R"({"kind":"shelved","at":"2026-11-04T12:00:00Z","actor":"owner","words":"not now"})")) << got;
  // The round question shows on its round.
  EXPECT_TRUE(Has(got, R"("step":")" + e1 + R"(/round-1")")) << got;

  // Written just now: answered whether or not a build published it yet.
  const std::string e4 = open("Fresh idea", shop);
  const std::string fresh = ExsAsk(*c, R"({"type":"exploration_detail","request_id":"r2","exploration":")" + e4 + R"("})");
  EXPECT_TRUE(Has(fresh, R"("status":"ok")")) << fresh;
  EXPECT_FALSE(Has(fresh, R"("live":)")) << fresh;

  // A well-formed id that names nothing is not_found, while a malformed one is invalid_request.
  // The small e breaks the form. The last id has 19 digits, which would still fit a signed 64-bit
  // integer, so it is refused for its length and not for overflow.
  struct Case {
    std::string exploration, want;
  } cases[] = {
      {"E-0", R"("exploration":"E-0","status":"not_found","message":")"},
      {"E-99", R"("exploration":"E-99","status":"not_found","message":"there is no exploration E-99."})"},
      {"e-3", R"("exploration":"e-3","status":"invalid_request")"},
      {"E-1234567890123456789", R"("exploration":"E-1234567890123456789","status":"invalid_request")"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.exploration);
    // The request id r3 can be used again because each reply is read before the next request is
    // sent.
    const std::string r =
        ExsAsk(*c, R"({"type":"exploration_detail","request_id":"r3","exploration":")" + cs.exploration + R"("})");
    EXPECT_TRUE(Has(r, cs.want)) << r;
    // A refusal carries neither a fetch time nor a detail.
    EXPECT_FALSE(Has(r, "fetched_at")) << r;
    EXPECT_FALSE(Has(r, "\"detail\"")) << r;
  }

  {
    auto conn = w.core().conn();
    ASSERT_TRUE(conn);
    // Three events of 400,000 letters each bring the exploration to over 1,200,000 bytes, spread
    // over several rows so that the total is what counts.
    const std::string big(400000, 'w');
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*conn)->Run("INSERT INTO exploration_events (exploration_id, at, kind, actor, data) "
                               "VALUES (?, ?, 'noted', 'ses_w', ?)",
                               e3, work::stamp(FromCivil(2026, 11, 4, 12, 0)), R"({"words":")" + big + R"("})"));
    }
  }
  // The closing brace after the message shows that no partial detail is sent. A failure prints
  // only the first 400 characters, in case the reply is the large one.
  const std::string large = ExsAsk(*c, R"({"type":"exploration_detail","request_id":"r4","exploration":")" + e3 + R"("})");
  EXPECT_TRUE(Has(large, R"("status":"too_large","message":"the exploration exceeds the supported size; read it with kesh explore show"})"))
      << large.substr(0, 400);
}

}  // namespace
}  // namespace kesh::daemon
