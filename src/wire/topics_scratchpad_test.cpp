#include "wire/topics_scratchpad.h"

#include <gtest/gtest.h>

#include "wire/snapshot.h"
#include "wire/testing/topic_util.h"

namespace kesh::wire {
namespace {

const Time kPadT = FromCivil(2026, 12, 17, 7, 0, 0);
const Time kPadT2 = FromCivil(2026, 12, 17, 7, 30, 0);

ScratchpadItem PadItem(std::string id) {
  ScratchpadItem it;
  it.id = std::move(id);
  it.kind = "promise";
  it.headline = "Add the test";
  it.words = "I'll add the test later";
  it.said_by = "an assistant";
  it.source = {.kind = "session", .label = "kesh", .session = "s1"};
  it.check = {.text = "no commit names it", .at = kPadT};
  it.first_seen = kPadT;
  it.actions = {"pin", "dismiss"};
  return it;
}

ScratchpadRepository PadBoard() {
  ScratchpadRepository r;
  r.repository_id = "git:/src/kesh";
  r.short_name = "kesh";
  r.lead = "One thing to keep.";
  r.support = "Last 3 days, and anything older still open · checked 07:00 against the board, git "
              "and GitHub";
  r.support_plain = "Last 3 days, and anything older still open";
  r.checked_at = kPadT;
  ScratchpadSection promise{.kind = "promise", .title = "Don't forget", .count = 1};
  promise.items = {PadItem("i1")};
  ScratchpadSection open{.kind = "still_open", .title = "Still open", .count = 1,
                         .waiting_count = 1};
  ScratchpadWaiting w;
  w.id = "w1";
  w.source = {.kind = "owner", .label = "you"};
  w.words = "check the release";
  w.first_seen = kPadT;
  w.check = {.text = "open", .at = kPadT};
  w.repeats = ScratchpadRepeats{2, kPadT, "2 times since 07:00"};
  open.waiting = {w};
  open.left = {ScratchpadLeft{"merged", kPadT}};
  r.sections = {promise, open};
  r.kept_this_week = {ScratchpadKept{.id = "k1", .headline = "Docs", .kept_by = "a commit",
                                     .line = "kept", .at = kPadT}};
  r.totals = {ScratchpadTotal{"2 worktrees on disk", "checked from git worktree list"}};
  return r;
}

Scratchpad Pad(uint64_t gen) {
  Scratchpad s;
  s.schema = 1;
  s.repositories = {PadBoard()};
  s.Gen = gen;
  return s;
}

TEST(ScratchpadTest, WritesABoardWithEverySectionKind) {
  Scratchpad s = Pad(4);
  const std::string item =
      R"({"id":"i1","kind":"promise","headline":"Add the test","words":"I'll add the test )"
      R"(later","said_by":"an assistant","source":{"kind":"session","label":"kesh",)"
      R"("session":"s1"},"check":{"text":"no commit names it","at":"2026-12-17T07:00:00Z",)"
      R"("failed":false},"first_seen":"2026-12-17T07:00:00Z","new":false,)"
      R"("older_than_window":false,"older_note":"","repeats":null,"judged":null,)"
      R"("actions":["pin","dismiss"],"pin":null,"above_fold":false,"worth":false})";
  EXPECT_EQ(
      MustJSON(s),
      R"({"schema":1,"repositories":[{"repository_id":"git:/src/kesh","short_name":"kesh",)"
      R"("lead":"One thing to keep.","lead_new":"","support":"Last 3 days, and anything older )"
      R"(still open · checked 07:00 against the board, git and GitHub","support_plain":"Last 3 )"
      R"(days, and anything older still open","checked_at":"2026-12-17T07:00:00Z",)"
      R"("stale":false,"stale_because":"","unseen":false,"notice":"","empty":"",)"
      R"("not_on_this_mac":false,"codex_only":false,"codex_note":"","no_release":"",)"
      R"("notes":[],"sections":[{"kind":"promise","title":"Don't forget","count":1,)"
      R"("waiting_count":0,"waiting_note":"","waiting_more":0,"waiting":[],"items":[)" +
          item +
          R"(],"more":0,"left":[]},{"kind":"still_open","title":"Still open","count":1,)"
          R"("waiting_count":1,"waiting_note":"","waiting_more":0,"waiting":[{"id":"w1",)"
          R"("source":{"kind":"owner","label":"you"},"words":"check the release",)"
          R"("first_seen":"2026-12-17T07:00:00Z","new":false,"older_than_window":false,)"
          R"("older_note":"","check":{"text":"open","at":"2026-12-17T07:00:00Z",)"
          R"("failed":false},"repeats":{"times":2,"since":"2026-12-17T07:00:00Z",)"
          R"("line":"2 times since 07:00"},"actions":[]}],"items":[],"more":0,)"
          R"("left":[{"line":"merged","at":"2026-12-17T07:00:00Z"}]}],"dismissed":[],)"
          R"("dismissed_note":"","actions":[],"kept_this_week":[{"id":"k1","headline":"Docs",)"
          R"("kept_by":"a commit","line":"kept","judged":null,"at":"2026-12-17T07:00:00Z"}],)"
          R"("fold":{"shown":0,"more":0,"more_note":"","not_needed_note":""},)"
          R"("kept_fold":{"shown":0,"more":0,"note":"","more_note":""},"judge_note":"",)"
          R"("totals":[{"text":"2 worktrees on disk","check":"checked from git worktree )"
          R"(list"}]}]})");
  EXPECT_TRUE(TopicValue::Of(s).Steady());
  EXPECT_TRUE(TopicValue::Of(s).TakesHeartbeats());
}

TEST(ScratchpadTest, WritesOneItemInEachSectionKind) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"promise", "Don't forget"},
      {"still_open", "Still open"},
      {"paused", "Paused"},
      {"not_proven", "Shipped, not yet proven"},
      {"by_hand", "Done by hand"},
      {"accepted", "Accepted for now"},
      {"pinned", "Pinned"},
      {"agent_promise", "Agents said they'd do these and nothing shows they did"},
  };
  ScratchpadRepository board;
  board.repository_id = "git:/r";
  std::string want_sections;
  for (const auto& [kind, title] : kinds) {
    EXPECT_EQ(ScratchpadSectionTitle(kind), title);
    ScratchpadItem it;
    it.id = kind + "-1";
    it.kind = kind;
    it.pin = ScratchpadPinWords{.by = "you", .words = "keep", .ends = "never", .line = "Pinned"};
    it.group = kind == "pinned" ? 2 : 0;
    ScratchpadSection sec{.kind = kind, .title = std::string(ScratchpadSectionTitle(kind)),
                          .count = 1};
    sec.items = {it};
    board.sections.push_back(sec);
    if (!want_sections.empty()) want_sections += ",";
    want_sections +=
        R"({"kind":")" + kind + R"(","title":")" + title +
        R"(","count":1,"waiting_count":0,"waiting_note":"","waiting_more":0,"waiting":[],)"
        R"("items":[{"id":")" + kind + R"(-1","kind":")" + kind +
        R"(","headline":"","words":"","said_by":"","source":{"kind":"","label":""},)"
        R"("check":{"text":"","at":null,"failed":false},"first_seen":null,"new":false,)"
        R"("older_than_window":false,"older_note":"","repeats":null,)" +
        (kind == "pinned" ? R"("group":2,)" : "") +
        R"("judged":null,"actions":[],"pin":{"by":"you","words":"keep","ends":"never",)"
        R"("line":"Pinned"},"above_fold":false,"worth":false}],"more":0,"left":[]})";
  }
  EXPECT_EQ(ScratchpadSectionTitle("other"), "");
  Scratchpad pad;
  pad.repositories = {board};
  std::string got = MustJSON(pad);
  const std::string head = R"({"schema":0,"repositories":[{"repository_id":"git:/r",)";
  ASSERT_EQ(got.substr(0, head.size()), head);
  EXPECT_NE(got.find(R"("notes":[],"sections":[)" + want_sections + R"(],"dismissed":[],)"),
            std::string::npos)
      << got;
}

TEST(ScratchpadTest, KeyIgnoresTheCheckTimeAndSupportButNotTheItems) {
  Scratchpad a = Pad(1);
  Scratchpad rechecked = Pad(2);
  rechecked.repositories[0].checked_at = kPadT2;
  rechecked.repositories[0].support = "checked 07:30";
  EXPECT_EQ(MustKey(a), MustKey(rechecked));
  EXPECT_NE(MustJSON(a), MustJSON(rechecked));
  // The key blanks a copy: the value keeps its own time and line.
  EXPECT_EQ(rechecked.repositories[0].checked_at, kPadT2);
  EXPECT_NE(MustKey(a).find(R"("support":"","support_plain")"), std::string::npos);
  EXPECT_NE(MustKey(a).find(R"("checked_at":null)"), std::string::npos);

  Scratchpad changed = Pad(3);
  changed.repositories[0].sections[0].items[0].headline = "Add two tests";
  EXPECT_NE(MustKey(a), MustKey(changed));
  Scratchpad noted = Pad(3);
  noted.repositories[0].support_plain = "Last 7 days";
  EXPECT_NE(MustKey(a), MustKey(noted));
}

TEST(ScratchpadTest, GenerationIsReadFromScratchpadValuesOnly) {
  EXPECT_EQ(ScratchpadGenOf(TopicValue::Of(Pad(9))), 9u);
  EXPECT_EQ(ScratchpadGenOf(TopicValue()), 0u);
  EXPECT_EQ(MustJSON(Pad(9)), MustJSON(Pad(1)));  // never written
}

}  // namespace
}  // namespace kesh::wire
