#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "team/words.h"
#include "wire/topics_team.h"

namespace kesh::team {
namespace {

struct PeopleCase {
  std::string got;
  std::string want;
};

void ExpectPeopleWords(const std::vector<PeopleCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// The parts joined by "|", a flagged part in brackets.
std::string Parts(const std::vector<wire::TeamWordPart>& parts) {
  std::string out;
  for (const wire::TeamWordPart& p : parts) {
    if (!out.empty()) out += "|";
    out += p.machine ? "[" + p.text + "]" : p.text;
  }
  return out;
}

TEST(PeopleWords, LeadSentenceCountsAndFrozenClock) {
  const Time at = FromCivil(2026, 3, 3, 9, 5, 40);
  ExpectPeopleWords({
      {LeadSentence(0, 0, 0, false, Time{}, 0),
       "Nothing from the team needs you. No agents are working. Nothing landed today."},
      {LeadSentence(1, 1, 1, false, at, 0),
       "Something from the team needs you. One agent is working. One thing landed today."},
      {LeadSentence(2, 1, 13, true, at, 0),
       "as of 09:05 · Two things from the team need you. One agent is working. 13 things landed today."},
      {LeadSentence(12, 2, 0, false, at, 0),
       "Twelve things from the team need you. Two agents are working. Nothing landed today."},
      {LeadSentence(13, 0, 0, false, at, 0),
       "13 things from the team need you. No agents are working. Nothing landed today."},
      // The clock is read in the offset given.
      {LeadSentence(0, 0, 0, true, at, 3600),
       "as of 10:05 · Nothing from the team needs you. No agents are working. Nothing landed today."},
  });
}

TEST(PeopleWords, FilterSentence) {
  ExpectPeopleWords({
      {FilterSentence("bob", 0), "Filtered to bob. Nothing of theirs needs you."},
      {FilterSentence("bob", 1), "Filtered to bob. One thing of theirs needs you."},
      {FilterSentence("bob", 3), "Filtered to bob. Three things of theirs need you."},
      {FilterSentence("bob", 14), "Filtered to bob. 14 things of theirs need you."},
  });
}

TEST(PeopleWords, StatePhrase) {
  ExpectPeopleWords({
      {StatePhrase(true, 1, "fix the login race", 1, 12 * kMinute, 0, {}, false),
       "on fix the login race · 1 waiting on you for 12 min"},
      {StatePhrase(false, 0, "", 0, {}, 25, 2 * 24 * kHour, true),
       "nothing running · 25 ready, oldest 2 days — piling up"},
      {StatePhrase(false, 1, "", 0, {}, 0, {}, false), "1 working"},
      {StatePhrase(false, 2, "only one goal", 0, {}, 0, {}, false), "2 working"},
      {StatePhrase(false, 0, "", 0, {}, 19, kHour, true), "nothing running · 19 ready, oldest 1 h"},
      {StatePhrase(false, 0, "", 0, {}, 20, kHour, false), "nothing running · 20 ready — piling up"},
      {StatePhrase(false, 2, "", 0, {}, 30, kHour, true), "2 working · 30 ready, oldest 1 h"},
      {StatePhrase(false, 0, "", 3, {}, 0, {}, false), "nothing running · 3 waiting on them"},
  });
}

TEST(PeopleWords, StripRemainderSeparators) {
  ExpectPeopleWords({
      {StripRemainder(0, 3, 3, 3, 3), ""},
      {StripRemainder(-1, 0, 0, 0, 0), ""},
      {StripRemainder(3, 0, 0, 0, 0), "3 more"},
      {StripRemainder(2, 0, 0, 0, 2), "2 more · 2 offline"},
      {StripRemainder(2, 0, 0, 1, 1), "2 more · 1 with agents waiting on them, 1 offline"},
      {StripRemainder(4, 1, 1, 1, 1), "4 more · 1 working, 1 away — 1 with agents waiting on them, 1 offline"},
      {StripRemainder(1, 0, 1, 0, 0), "1 more · 1 away"},
  });
}

TEST(PeopleWords, PersonCells) {
  ExpectPeopleWords({
      {WorkCell(0, 0, 0), ""},
      {WorkCell(2, 1, 0), "2 active · 1 ready"},
      {WorkCell(0, 0, 4), "4 blocked"},
      {AgentsCell(0, 2), ""},
      {AgentsCell(1, 0), "1 agent"},
      {AgentsCell(3, 1), "3 agents · 1 draining"},
      {AttentionCell(0), ""},
      {AttentionCell(1), "1 approval waiting"},
      {AttentionCell(3), "3 approvals waiting"},
  });
}

TEST(PeopleWords, MacLineWordsTheSmallestSilence) {
  using M = wire::TeamMac;
  ExpectPeopleWords({
      {MacLine({}), ""},
      {MacLine({M{"studio", std::nullopt}}), "on studio"},
      {MacLine({M{"studio", 45 * 60}}), "on studio, not seen for 45 min"},
      {MacLine({M{"studio", std::nullopt}, M{"laptop", 2 * 3600}}), "on studio · laptop, laptop not seen for 2 h"},
      {MacLine({M{"a", std::nullopt}, M{"c", 5 * 86400}, M{"b", 3 * 86400}}),
       "on a · c · b, b and c not seen for 3 days"},
      {MacLine({M{"x", 60}, M{"y", 120}, M{"w", 7200}}), "on x · y · w, w, x and y not seen for 1 min"},
  });
}

TEST(PeopleWords, LandedScopeAndRowWords) {
  ExpectPeopleWords({
      {LandedMeta("#12", true, 5 * kMinute, 2 * kHour), "#12 · merged 5 min ago"},
      {LandedMeta("", true, 5 * kMinute, 2 * kHour), "completed 2 h ago"},
      {LandedMeta("#12", false, {}, 2 * kHour), "completed 2 h ago"},
      {ScopeLabel({}, "Platform"), ""},
      {ScopeLabel({"github.com/acme/api", "github.com/acme/web"}, "Platform"),
       "showing api · web — people's counts are across all of Platform"},
      {ScopeLabel({"github.com/a/api", "github.com/b/api"}, ""), "showing a/api · b/api"},
      {SentScopeNote("Platform"), "for all of Platform"},
      {SentScopeNote(""), ""},
      {AskedElsewhereLabel(0), ""},
      {AskedElsewhereLabel(2), "asked of someone else"},
      {QuestionElsewhere("carol"), "carol's to answer"},
      {QuestionElsewhere(""), ""},
      {EndedWord("handed_off"), "handed off"},
      {EndedWord("completed"), "completed"},
      {IdleLast("", ""), ""},
      {IdleLast("", "handed_off"), "last: handed off"},
      {IdleLast("Tidy the lexer", ""), "last: Tidy the lexer"},
      {IdleLast("Tidy the lexer", "failed"), "last: Tidy the lexer · failed"},
  });
}

TEST(PeopleWords, NotTakenBylineFlagsTheData) {
  ExpectPeopleWords({
      {Parts(NotTakenByline("scout", "dev1", "builder", "studio")),
       "for scout · filed by |[dev1]|’s builder| on |[studio]"},
      {Parts(NotTakenByline("", "", "builder", "studio")), "filed by builder| on |[studio]"},
      {Parts(NotTakenByline("scout", "dev1", "", "studio")), "for scout · written on GitHub by |[dev1]"},
      {Parts(NotTakenByline("", "", "", "studio")), "written on GitHub"},
  });
}

TEST(PeopleWords, NotTakenFiledDatesInTheGivenOffset) {
  const Time now = FromCivil(2026, 3, 5, 12, 0, 0);
  const Time created = FromCivil(2026, 3, 3, 12, 0, 0);
  ExpectPeopleWords({
      {Parts(NotTakenFiled("dev1", "builder", "studio", "api", created, now, 0)),
       "Filed by |[dev1]|’s Builder| on |[studio]|,| in |[api]| on 3 Mar, 2 d ago."},
      {Parts(NotTakenFiled("", "élan", "studio", "", created, now, 0)),
       "Filed by Élan| on |[studio]|,| on 3 Mar, 2 d ago."},
      {Parts(NotTakenFiled("dev1", "", "studio", "api", Time{}, now, 0)),
       "Written on GitHub by |[dev1]| in |[api]|."},
      {Parts(NotTakenFiled("", "", "", "", Time{}, now, 0)), "Written on GitHub|."},
      // Late on the 3rd in UTC is the 4th ten hours east.
      {Parts(NotTakenFiled("", "", "", "", FromCivil(2026, 3, 3, 20, 0, 0), now, 10 * 3600)),
       "Written on GitHub| on 4 Mar, 1 d ago."},
      // A created time after now is aged 0 s.
      {Parts(NotTakenFiled("", "", "", "", now + kHour, now, 0)), "Written on GitHub| on 5 Mar, 0 s ago."},
  });
}

}  // namespace
}  // namespace kesh::team
