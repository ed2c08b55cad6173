// Questions of sessions that ended before the owner answered: their lines,
// and why one left.
#include "topics/scratchpad/lost.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/zone.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

const Time kLostNow = FromUnix(1'800'000'000);  // 15 Jan 2027, 08:00 UTC

// The default session matches the "lost:ses-1/..." IDs and fingerprints that the tests below
// expect.
scratchLostQuestion LostAsked(std::string id, std::string agent, std::string question, Time ended,
                         std::string session = "ses-1") {
  return {.ID = std::move(id), .Session = std::move(session), .Agent = std::move(agent),
          .Question = std::move(question), .EndedAt = ended};
}

scratchpadInputs LostInputs(std::vector<scratchLostQuestion> lost) {
  scratchpadInputs in;
  in.Now = kLostNow;
  in.Loc = TimeZone::UTC();
  in.LostQuestions = std::move(lost);
  return in;
}

// Runs one question at a time through lostQuestions and checks the whole entry: which line gets
// quoted, how a blank agent is named, and which ends are too old or unset to be listed.
TEST(ScratchpadLost, Lines) {
  struct Case {
    std::string name;
    scratchLostQuestion q;
    std::string headline;  // empty: not listed
    std::string label;
  };
  const std::string ended = " asked you something, and its session ended before you answered";
  // The 71 and 73 hour cases stand an hour to either side of the three-day limit. 72 hours before
  // 15 Jan 08:00 is 12 Jan 08:00, so an end 71 hours ago is labelled 12 Jan 09:00 and still
  // listed.
  const std::vector<Case> cases = {
      {"one line", LostAsked("q1", " reviewer ", "Which port should I use?", kLostNow - 71 * kHour),
       "reviewer" + ended + ": \"Which port should I use?\"", "reviewer \u00b7 session ended 12 Jan 09:00"},
      {"the third line asks", LostAsked("q2", "reviewer", "I looked.\n\n  It is set in two places.\nWhich one wins?  \n", kLostNow - kHour),
       "reviewer" + ended + ": \"Which one wins?\"", "reviewer \u00b7 session ended 15 Jan 07:00"},
      {"no line asks", LostAsked("q3", "reviewer", "\n  Port 80 or 8080\nmaybe both", kLostNow - kHour),
       "reviewer" + ended + ": \"Port 80 or 8080\"", "reviewer \u00b7 session ended 15 Jan 07:00"},
      {"a blank agent", LostAsked("q4", "  ", "Ready?", kLostNow - kHour),
       "An assistant" + ended + ": \"Ready?\"", "an assistant \u00b7 session ended 15 Jan 07:00"},
      {"nothing to quote", LostAsked("q5", "reviewer", " \n ", kLostNow - kHour), "reviewer" + ended,
       "reviewer \u00b7 session ended 15 Jan 07:00"},
      {"ended 73 hours ago", LostAsked("q6", "reviewer", "Which port?", kLostNow - 73 * kHour), "", ""},
      {"no end", LostAsked("q7", "reviewer", "Which port?", Time{}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new build for each case, so entries holds what this one question produced.
    scratchBuild b(LostInputs({c.q}));
    b.lostQuestions();
    const std::vector<scratchpadEntry>& out = b.entries;
    if (c.headline.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test here, so out[0] is not read from an empty
    // vector.
    ASSERT_EQ(out.size(), 1u);
    const scratchpadEntry& e = out[0];
    EXPECT_EQ(e.Headline, c.headline);
    EXPECT_EQ(e.Source.Label, c.label);
    EXPECT_EQ(e.ID, "lost:ses-1/" + c.q.ID);
    EXPECT_EQ(e.Kind, "paused");
    EXPECT_EQ(e.section, "paused");
    EXPECT_EQ(e.State, "item");
    EXPECT_EQ(e.Source.Kind, "lost_question");
    EXPECT_EQ(e.Source.Session, "ses-1");
    EXPECT_EQ(e.Source.ToolUseID, c.q.ID);
    EXPECT_EQ(e.Check.Text, "Its session has ended, so nobody can answer this question now.");
    EXPECT_EQ(e.CheckVersion, scratchHash({"lost", "ses-1", c.q.ID}));
    EXPECT_EQ(e.at, c.q.EndedAt);
    // Unlike the headline, Words keeps the question's inner line breaks; just its ends are
    // trimmed. No question in the table comes near the 280 limit.
    EXPECT_EQ(e.Words, std::string(TrimSpace(c.q.Question)));
    // The expected speaker is the label up to the dot. For the blank agent that is "an assistant"
    // in lower case, while the headline opens with "An assistant".
    EXPECT_EQ(e.SaidBy, c.label.substr(0, c.label.find(" \u00b7")));
  }
}

TEST(ScratchpadLost, LongQuestionsAreCut) {
  // One unbroken run of letters gives the word cut no space to stop at. The two limits count
  // differently: the headline keeps 120 letters and adds the ellipsis, while Words keeps 279 so
  // that the ellipsis is the 280th character.
  const std::string words(300, 'w');
  scratchBuild b(LostInputs({LostAsked("q1", "reviewer", words + "?", kLostNow - kHour)}));
  b.lostQuestions();
  const std::vector<scratchpadEntry>& out = b.entries;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Headline, "reviewer asked you something, and its session ended before you answered: \"" +
                                 std::string(120, 'w') + "\u2026\"");
  EXPECT_EQ(out[0].Words, std::string(279, 'w') + "\u2026");
}

TEST(ScratchpadLost, WhyALineLeft) {
  const std::string asked = " asked you something, and its session ended before you answered: \"Which port?\"";
  struct Case {
    std::string name;
    std::string headline;
    std::vector<scratchLostQuestion> lost;
    std::string session_word;
    std::string why;
  };
  // In "answered", q1 is still among the inputs, but it ended an hour ago and "ended" is neither
  // "gone" nor "live", so the last sentence is chosen. In the final case the old question is q2,
  // whose key does not match q1, so its age must not be used.
  const std::vector<Case> cases = {
      {"three days passed", "reviewer" + asked, {LostAsked("q1", "reviewer", "Which port?", kLostNow - 73 * kHour)},
       "ended", "3 days have passed since reviewer's session ended."},
      {"an unnamed agent's days passed", "An assistant" + asked,
       {LostAsked("q1", "", "Which port?", kLostNow - 73 * kHour)}, "", "3 days have passed since an assistant's session ended."},
      {"the record is gone", "reviewer" + asked, {}, "gone", "Kesh no longer has a record of reviewer's session."},
      {"an unnamed agent's record is gone", "An assistant" + asked, {}, "gone",
       "Kesh no longer has a record of an assistant's session."},
      {"the session came back", "reviewer" + asked, {}, "live",
       "reviewer's session came back, so its question is no longer lost."},
      {"answered", "reviewer" + asked, {LostAsked("q1", "reviewer", "Which port?", kLostNow - kHour)}, "ended",
       "reviewer's question is no longer open."},
      {"another question's days passed", "reviewer" + asked,
       {LostAsked("q2", "reviewer", "Which port?", kLostNow - 73 * kHour)}, "", "reviewer's question is no longer open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = LostInputs(c.lost);
    // An empty word leaves LostSessions unset, which covers the path that has no session record to
    // consult.
    if (!c.session_word.empty()) in.LostSessions = scratchLostSessions{{"ses-1", c.session_word}};
    ScratchpadItem item;
    // The item stands for q1 in every case; only the inputs around it change.
    item.Fingerprint = "lost:ses-1/q1";
    item.Kind = "paused";
    item.Headline = c.headline;
    // An hour before now is 07:00 on the same UTC day, which is what makes the expected line say
    // "today".
    item.LeftAt = kLostNow - kHour;
    in.Items = {item};
    scratchBuild b(in);
    b.index();
    EXPECT_EQ(b.lostLeftWhy(item), c.why);
    // Checks that the reason also reaches the line that left() writes, behind its own prefix, and
    // not just a direct caller.
    const std::vector<scratchLeaving> lines = b.left({}, false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].left.Line, "Left the list today: " + c.why);
    EXPECT_EQ(lines[0].section, "paused");
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad
