/*
 * Checks when a set of repositories is published and how a page looks once projected. The
 * publication tests run sets through one held state and follow its generation, key and order. The
 * projection tests build pages by hand and compare the records' fields, or search the encoded JSON
 * for the form that empty lists and absent records take.
 */
#include "topics/scratchpad/topic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace kesh::topics::scratchpad {
namespace {

// Being on the minute, it leaves 59 seconds of room: 20 s later truncates back to the same minute,
// while 60 s and 70 s later both fall in the next.
const Time kAt = FromUnix(1'798'000'020);  // a whole minute

wire::ScratchpadRepository Repo(std::string id, Time checked, std::string lead = "lead") {
  wire::ScratchpadRepository r;
  r.repository_id = std::move(id);
  r.lead = std::move(lead);
  r.checked_at = checked;
  return r;
}

// Publication counts updates: a set that moves only within the minute of
// its checks is held back and keeps its generation; a turned minute or a
// changed page publishes with the next one.
TEST(ScratchpadPublish, PublishesOnlyWhenTheMinuteKeyMoves) {
  struct Step {
    const char* name;
    std::vector<wire::ScratchpadRepository> repos;
    bool published;
    uint64_t gen;
  };
  // The steps share one held state and run in order, so each expected generation builds on the
  // step before. The first two differ only in input order, which sorting removes. At 70 s the
  // minute is that of the 60 s step, so only the changed lead moves the key. The empty set has a
  // key of its own, so it publishes once and is then held back.
  const Step steps[] = {
      {"first set", {Repo("b", kAt), Repo("a", kAt)}, true, 1},
      {"the same set", {Repo("a", kAt), Repo("b", kAt)}, false, 1},
      {"20 s later, same pages", {Repo("a", kAt + 20 * kSecond), Repo("b", kAt + 20 * kSecond)}, false, 1},
      {"the minute turned", {Repo("a", kAt + 60 * kSecond), Repo("b", kAt + 60 * kSecond)}, true, 2},
      {"a page changed in the same minute",
       {Repo("a", kAt + 70 * kSecond, "other"), Repo("b", kAt + 70 * kSecond)}, true, 3},
      {"no repository", {}, true, 4},
      {"still none", {}, false, 4},
  };
  scratchpadHeld last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The step is const, so its repositories are copied into the call.
    EXPECT_EQ(publishScratchLocked(last, s.repos), s.published);
    ASSERT_NE(last.topic, nullptr);
    EXPECT_EQ(last.topic->Gen, s.gen);
    EXPECT_EQ(last.topic->schema, 1);
    // The held key is the one the maintainer makes of the held topic.
    EXPECT_EQ(scratchpadMinuteKey(*last.topic).value_or("none"), last.minuteKey);
    // A strict comparison works because no step repeats an id.
    for (size_t i = 1; i < last.topic->repositories.size(); ++i) {
      EXPECT_LT(last.topic->repositories[i - 1].repository_id, last.topic->repositories[i].repository_id);
    }
  }
}

TEST(ScratchpadPublish, NothingPublishedIsTheEmptyListOfSchemaOne) {
  scratchpadHeld last;
  std::shared_ptr<const wire::Scratchpad> t = scratchpadCachedLocked(last);
  ASSERT_NE(t, nullptr);
  // Encoded to show that the empty list reaches the app as [] and is not left out.
  Result<std::string> js = json::Encode(*t);
  ASSERT_TRUE(js) << js.error().text();
  EXPECT_NE(js->find(R"("schema":1)"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("repositories":[])"), std::string::npos) << *js;
  EXPECT_EQ(t->Gen, 1u);
  // The same pointer comes back, so a second request publishes no further generation.
  EXPECT_EQ(scratchpadCachedLocked(last), t);
}


scratchpadEntry Entry(std::string id, std::string group, std::optional<scratchpadPin> pin = std::nullopt) {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.Group = std::move(group);
  e.Pin = std::move(pin);
  // Every entry starts with one action; a test that needs an empty list has to clear it.
  e.Actions = {"dismiss"};
  return e;
}

// One page through the projection: group numbers per page, counts, pins,
// kept lines and the sentence of a repository with no sessions here.
TEST(ScratchpadProjection, OnePage) {
  scratchpadPage p;
  p.RepositoryID = "r";
  p.NotOnThisMac = "The scratchpad needs this repository's sessions on this machine.";
  scratchpadSection sec;
  sec.Kind = "promise";
  sec.Title = "Don't forget";
  sec.More = 4;
  // The groups come in the order b, a, b and should be numbered 1, 2, 1. The three pins cover a
  // line made of By alone, of both parts, and of Ends alone.
  sec.Items = {Entry("b1", "b", scratchpadPin{.By = "you", .Words = "w"}),
               Entry("a1", "a", scratchpadPin{.By = "you", .Words = "w", .Ends = "until Friday"}),
               Entry("b2", "b", scratchpadPin{.By = "", .Words = "w", .Ends = "until merged"})};
  // The item should stay in the list with its group number and lower only the section's count,
  // from 3 to 2.
  sec.Items[1].notNeeded = true;
  sec.Items[0].OlderThanWindow = true;
  // The one item with a kind of its own, which must win over the section's "promise".
  sec.Items[2].Kind = "agent_promise";
  for (int i = 0; i < 5; ++i) sec.Waiting.push_back(Entry("w" + std::to_string(i), "z"));
  sec.Left = {{.Line = "gone", .At = kAt}};
  p.Sections = {sec};
  scratchpadEntry d = Entry("d1", "a");
  // The dismissed entry has no Kind, so its section's name should be sent as the kind. Its group
  // "a" was numbered 2 among the items and must keep that number.
  d.section = "still_open";
  p.Dismissed = {d};
  p.KeptThisWeek = {{.ID = "k1", .Headline = "Ship it", .KeptBy = "agt_rev"},
                    {.ID = "k2", .Headline = "Other", .KeptBy = "you", .Line = "its own line"}};

  // p is an lvalue, so this is the copying projection and p can still be compared with the result
  // below.
  const wire::ScratchpadRepository r = projectScratchpad(p);
  EXPECT_TRUE(r.not_on_this_mac);
  EXPECT_EQ(r.empty, p.NotOnThisMac);
  ASSERT_EQ(r.sections.size(), 1u);
  const wire::ScratchpadSection& s = r.sections[0];
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.more, 4);
  EXPECT_EQ(s.waiting_count, 5);
  // Five waiting less the three counted as shown.
  EXPECT_EQ(s.waiting_more, 2);
  EXPECT_EQ(s.waiting.size(), 5u);
  ASSERT_EQ(s.left.size(), 1u);
  EXPECT_EQ(s.left[0].line, "gone");

  struct Want {
    std::string id;
    int64_t group;
    std::string kind;
    std::string pinLine;
    bool worth;
    std::string olderNote;
  };
  const std::vector<Want> want = {
      {"b1", 1, "promise", "you", true, "older than 3 days"},
      {"a1", 2, "promise", "you · until Friday", false, ""},
      {"b2", 1, "agent_promise", "until merged", true, ""},
  };
  // Stops the test on a wrong size, since the loop below indexes both lists together.
  ASSERT_EQ(s.items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const wire::ScratchpadItem& it = s.items[i];
    EXPECT_EQ(it.id, want[i].id);
    EXPECT_EQ(it.group, want[i].group);
    EXPECT_EQ(it.kind, want[i].kind);
    // Must be an assertion that stops the test, because the next lines read through the optional.
    ASSERT_TRUE(it.pin);
    EXPECT_EQ(it.pin->line, want[i].pinLine);
    EXPECT_EQ(it.worth, want[i].worth);
    EXPECT_EQ(it.older_note, want[i].olderNote);
  }
  ASSERT_EQ(r.dismissed.size(), 1u);
  EXPECT_EQ(r.dismissed[0].group, 2);
  EXPECT_EQ(r.dismissed[0].kind, "still_open");
  ASSERT_EQ(r.kept_this_week.size(), 2u);
  EXPECT_EQ(r.kept_this_week[0].line, "Ship it · kept by agt_rev");
  EXPECT_EQ(r.kept_this_week[1].line, "its own line");
}

// Every list goes out as [] when empty; repeats, judged and pin as null.
TEST(ScratchpadProjection, EmptyListsAndAbsentRecords) {
  scratchpadPage p;
  p.RepositoryID = "r";
  scratchpadSection sec;
  sec.Kind = "promise";
  scratchpadEntry e = Entry("x", "");
  e.Actions.clear();
  sec.Items = {e};
  p.Sections = {sec};
  // The braced list makes a temporary vector, so this runs the overload that moves out of its
  // pages. The default page adds a repository without sections, which is where "sections":[] comes
  // from.
  wire::Scratchpad t = scratchpadTopic({p, scratchpadPage{}});
  ASSERT_EQ(t.repositories.size(), 2u);
  Result<std::string> js = json::Encode(t);
  ASSERT_TRUE(js) << js.error().text();
  for (const char* want :
       {R"("notes":[])", R"("dismissed":[])", R"("actions":[])", R"("kept_this_week":[])", R"("totals":[])",
        R"("sections":[])", R"("waiting":[])", R"("left":[])", R"("repeats":null)", R"("judged":null)",
        R"("pin":null)"}) {
    // Each search covers the whole text, so it shows that the form occurs somewhere, not in which
    // record.
    EXPECT_NE(js->find(want), std::string::npos) << want << " in " << *js;
  }
  // An entry without a group has number 0, and the key is then left out of the JSON altogether.
  EXPECT_EQ(js->find(R"("group")"), std::string::npos) << *js;
  EXPECT_EQ(t.repositories[0].sections[0].items[0].group, 0);
}

}  // namespace
}  // namespace kesh::topics::scratchpad
