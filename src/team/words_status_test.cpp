#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "team/mode.h"
#include "team/words.h"

namespace kesh::team {
namespace {

const Time kAt = FromCivil(2026, 5, 1, 9, 5, 0);
constexpr int kIndia = 5 * 3600 + 30 * 60;

TEST(StatusWords, ServiceSentenceTakesTheFirstMatch) {
  struct Case {
    std::string name;
    std::string_view mode;
    bool reachable;
    int64_t machines;
    Duration freshest;
    Time since;
    std::string login, local, want;
  };
  const Case cases[] = {
      {"none wins over reachability", kModeNone, true, 3, kSecond, kAt, "ann", "note",
       "signed in as ann · no team yet"},
      {"none without a login", kModeNone, false, 0, {}, {}, "", "", "no team yet"},
      {"solo", kModeSolo, true, 2, kSecond, kAt, "ann", "note", "nothing leaves this machine"},
      {"signed out", kModeSignedOut, true, 2, kSecond, kAt, "", "note",
       "sign in with GitHub to see your team"},
      {"reachable, nobody", kModeTeam, true, 0, {}, kAt, "ann", "note",
       "connected · no machines reporting"},
      {"one machine", kModeTeam, true, 1, 5 * kSecond, kAt, "ann", "note",
       "connected · 1 machine · 5 s"},
      {"two machines", kModeTeam, true, 2, 90 * kSecond, {}, "ann", "",
       "connected · 2 machines · 1 min"},
      {"local note wins over since", kModeTeam, false, 2, kSecond, kAt, "ann",
       "nothing was sent for Core · x", "nothing was sent for Core · x"},
      {"since", kModeTeam, false, 2, kSecond, kAt, "ann", "",
       "team service unreachable since 09:05"},
      {"neither", kModeTeam, false, 2, kSecond, {}, "ann", "", "waiting for the first check-in"},
      {"unknown mode reads as team", "bogus", false, 0, {}, {}, "", "",
       "waiting for the first check-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceSentence(c.mode, c.reachable, c.machines, c.freshest, c.since, 0, c.login,
                              c.local),
              c.want);
  }
  EXPECT_EQ(ServiceSentence(kModeTeam, false, 0, {}, kAt, kIndia, "", ""),
            "team service unreachable since 14:35");
}

TEST(StatusWords, TeamStatusTakesTheFirstMatch) {
  struct Case {
    std::string_view mode;
    bool reachable, has_board;
    std::string want;
  };
  const Case cases[] = {
      {kModeSolo, true, true, "solo · nothing is sent · this is Core as it was at 09:05"},
      {kModeSolo, false, true, "solo · nothing is sent · this is Core as it was at 09:05"},
      {kModeSolo, true, false, "solo · nothing is sent · nothing has arrived for Core yet"},
      {kModeSolo, false, false, "solo · nothing is sent · nothing has arrived for Core yet"},
      {kModeTeam, true, true,
       "connected · teammates see your work summaries for this team · updated 2 min ago"},
      {kModeTeam, true, false,
       "connected · teammates see your work summaries for this team · waiting for Core's first "
       "board"},
      {kModeTeam, false, true,
       "team service unreachable since 09:05 · this is Core as it was then"},
      {kModeTeam, false, false, "team service unreachable · nothing has arrived for Core yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TeamStatus("Core", c.mode, c.reachable, c.has_board, 150 * kSecond, kAt, 0), c.want);
  }
}

TEST(StatusWords, SummaryLine) {
  struct Case {
    int64_t people, reporting, overlaps;
    std::vector<std::string> suspended;
    std::string want;
  };
  const Case cases[] = {
      {3, 2, 3, {"Ben Ode", "  Ana Lima"},
       "Three people in Core, two machines reporting. Three places your work overlaps someone "
       "else's. Ana and Ben are suspended; an owner decides."},
      {1, 0, 0, {}, "One person in Core, zero machines reporting."},
      {13, 13, 1, {"Cy"},
       "13 people in Core, 13 machines reporting. One place your work overlaps someone else's. Cy "
       "is suspended; an owner decides."},
      {2, 1, 13, {"Zed", "ana", "Bo"},
       "Two people in Core, one machine reporting. 13 places your work overlaps someone else's. "
       "Bo, Zed and ana are suspended; an owner decides."},
      {0, -1, -2, {}, "Zero people in Core, -1 machines reporting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SummaryLine("Core", c.people, c.reporting, c.overlaps, c.suspended), c.want);
  }
}

TEST(StatusWords, FooterIsEmptyWithNothingToSayHoweverOldTheBoard) {
  EXPECT_EQ(Footer("Core", 0, 0, 30 * 24 * kHour), "");
  EXPECT_EQ(Footer("Core", -1, -1, kHour), "");
  EXPECT_EQ(Footer("Core", 1, 0, kHour), "From Core: 1 overlap with your work · updated 1 h ago");
  EXPECT_EQ(Footer("Core", 0, 2, 5 * kSecond), "From Core: 2 members suspended · updated 5 s ago");
  EXPECT_EQ(Footer("Core", 2, 1, 61 * kSecond),
            "From Core: 2 overlaps with your work · 1 member suspended · updated 1 min ago");
}

TEST(StatusWords, FrozenSentence) {
  EXPECT_EQ(FrozenSentence("Core", kAt, 0, kAt + 61 * kSecond, false),
            "This is Core as it was at 09:05, 1 minute ago. The team service has been unreachable "
            "since then; nothing here updates until it answers.");
  EXPECT_EQ(FrozenSentence("Core", kAt, kIndia, kAt + 47 * kHour, true),
            "This is Core as it was at 14:35, 1 day ago. The switch says Solo, so nothing has been "
            "sent since; flip it to Team and this page goes live.");
  // A board stamped after now reads as just made.
  EXPECT_EQ(FrozenSentence("Core", kAt, 0, kAt - kHour, false).substr(0, 42),
            "This is Core as it was at 09:05, 0 seconds");
}

TEST(StatusWords, SignInAndInstallLines) {
  EXPECT_EQ(SignedInLine("ann", "verified · github", "team.example.com"),
            "signed in as ann · verified · github · service team.example.com");
  EXPECT_EQ(InstallDaemonLine({}, "ann", kAt, 0, false), "team: none, Solo");
  EXPECT_EQ(InstallDaemonLine({}, "ann", kAt, 0, true), "team: none, Solo");
  EXPECT_EQ(InstallDaemonLine({"Core", "Web"}, "ann", kAt, 0, true),
            "teams: Core, Web · as ann · Solo");
  EXPECT_EQ(InstallDaemonLine({"Core", "Web"}, "ann", kAt, kIndia, false),
            "teams: Core, Web · as ann · since 14:35");
}

TEST(StatusWords, MembershipsDroppedComparesHostsIgnoringCase) {
  EXPECT_EQ(MembershipsDropped("ann", "team.example.com", 1, "Team.Example.COM", "old"),
            "signed in as ann on team.example.com · the 1 membership this machine held as old is "
            "not yours; `kesh team status` shows yours");
  EXPECT_EQ(MembershipsDropped("ann", "team.example.com", 2, "TEAM.example.com", "old"),
            "signed in as ann on team.example.com · the 2 memberships this machine held as old are "
            "not yours; `kesh team status` shows yours");
  EXPECT_EQ(MembershipsDropped("ann", "team.example.com", 2, "other.example.com", "old"),
            "signed in as ann on team.example.com · the 2 memberships this machine held on "
            "other.example.com are not here; `kesh team status` shows this service's");
}

TEST(StatusWords, NoSuchTeamQuotesTheWantedName) {
  EXPECT_EQ(NoSuchTeam("a\"b", {"Core", "Web"}),
            "this machine is not on a team called \"a\\\"b\". It is on: Core, Web");
  EXPECT_EQ(NoSuchTeam("a\"b", {}),
            "this machine is on no team, so there is no \"a\\\"b\" to act on. `kesh team create "
            "<name>` makes one, or join with an invitation");
  EXPECT_EQ(NoSuchTeam("x\\y\n\x01", {"Core"}),
            "this machine is not on a team called \"x\\\\y\\n\\x01\". It is on: Core");
  EXPECT_EQ(NoSuchTeam("", {"Core"}), "this machine is not on a team called \"\". It is on: Core");
}

TEST(StatusWords, InstallAppOnNamesTheOwner) {
  struct Case {
    std::string remote, account;
  };
  const Case cases[] = {
      {"acme/api/", "acme"},
      {"acme/api", "acme"},
      {"github.com/acme/api", "acme"},
      {"solo", "solo"},
      {"solo/", "solo/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(InstallAppOn(c.remote), "install the Skeld App on " + c.account + " to add this one");
  }
}

TEST(StatusWords, NotesOnPeopleAndRows) {
  EXPECT_EQ(AccessNote("ann"),
            "GitHub could not be asked whether ann still has write access, so their rows are "
            "shown as they last arrived");
  EXPECT_EQ(RowsNotShown(0, false), "");
  EXPECT_EQ(RowsNotShown(1, false), "1 row not shown: it did not pass this machine's own check");
  EXPECT_EQ(RowsNotShown(3, false),
            "3 rows not shown: they did not pass this machine's own check");
  EXPECT_EQ(RowsNotShown(0, true),
            "their summary could not be read on this machine; its rows are not shown");
  EXPECT_EQ(RowsNotShown(3, true),
            "their summary could not be read on this machine; its rows are not shown");
}

TEST(StatusWords, RecordedNotesAndLogLines) {
  EXPECT_EQ(PlanCopyRefusedLog("Core", "P-3", Error("team: 413 too large")),
            "the copy of plan P-3 for Core was refused: team: 413 too large");
  EXPECT_EQ(LocalRefusal("Core", "a task title names a cost figure"),
            "nothing was sent for Core · this machine's own check refused the summary: a task "
            "title names a cost figure");
  EXPECT_EQ(MisroutedBoard("Core", "t-1", "t-2"),
            "nothing was taken from the last check-in for Core · this machine asked about t-1 and "
            "the answer named t-2, so it was refused rather than adopted");
  EXPECT_EQ(Unreachable("team.example.com", Error("dial tcp: connection refused")),
            "the team service at team.example.com could not be reached: dial tcp: connection "
            "refused. Nothing was sent. Your own pages are unaffected");
}

TEST(StatusWords, NoKeyIsARefusalWhoseTextIsTheSentence) {
  const Error err = NoKey(kNoKeyCheckIn);
  const std::string want =
      "this machine is not signed in, and checking in needs a key. Run `kesh login` — it shows a "
      "code, you type it into github.com, and this machine holds a key for you afterwards";
  EXPECT_EQ(err.text(), want);
  const Refusal* r = AsRefusal(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sentence, want);
}

TEST(StatusWords, TheFifteenActionsTheClientNames) {
  const std::string_view verbs[] = {
      kNoKeyListTeams,  kNoKeyCreateTeam, kNoKeyCheckIn,       kNoKeyListRepos, kNoKeyAddRepo,
      kNoKeyRemoveRepo, kNoKeyReadInvites, kNoKeyInvite,       kNoKeyJoinTeam,  kNoKeyLeaveTeam,
      kNoKeyActOnTeammate, kNoKeyRenameTeam, kNoKeyDeleteTeam, kNoKeySendPlan,  kNoKeyReadPlan,
  };
  const std::string_view want[] = {
      "listing your teams", "creating a team", "checking in",
      "listing the repositories you can pick from", "adding a repository",
      "removing a repository", "reading your invitations", "inviting someone", "joining a team",
      "leaving a team", "acting on a teammate", "renaming a team", "deleting a team",
      "sending a plan", "reading a teammate's plan",
  };
  ASSERT_EQ(std::size(verbs), std::size(want));
  for (size_t i = 0; i < std::size(verbs); ++i) EXPECT_EQ(verbs[i], want[i]);
}

TEST(StatusWords, SignInSentences) {
  const std::pair<std::string, std::string> cases[] = {
      {LoginAsking(), "this machine is asking github.com for a code"},
      {LoginTypeCode("https://github.com/login/device"),
       "type this code at https://github.com/login/device — this machine is waiting for github.com"},
      {LoginExpired(), "the code expired before it was used. Run `kesh login` again for a new one"},
      {LoginStopped(), "the sign-in stopped before github.com answered; nothing changed"},
      {LoginCancelled(), "the sign-in was cancelled on this machine; nothing changed"},
      {LoginSignedIn("ann"), "signed in as ann · this machine now holds a key for you"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Names, logins and hosts come from other people, machines and the service:
// none reaches the terminal with a control character that could retitle it,
// clear it or move its cursor; each is shown as written.
TEST(StatusWords, OtherPeoplesWordsShowTheirControlCharacters) {
  const std::string title = "Plat\x1b]0;owned\aform";
  const std::string clear = "ana\x1b[2J";
  const std::string shown_title = "Plat\\x1b]0;owned\\aform";
  const std::vector<std::string> lines = {
      TeamStatus(title, kModeSolo, false, false, {}, kAt, 0),
      SummaryLine(title, 2, 1, 0, {clear}),
      Footer(title, 1, 0, std::chrono::seconds(5)),
      FrozenSentence(title, kAt, 0, kAt, true),
      SignedInLine(clear, "GitHub", "team\x07.example"),
      InstallDaemonLine({title}, clear, kAt, 0, false),
      MembershipsDropped(clear, "h\x1b[1m", 2, "other", clear),
      NoSuchTeam("x", {title}),
      AccessNote(clear),
      LocalRefusal(title, "its rows"),
      MisroutedBoard(title, title, clear),
      LoginSignedIn(clear),
      ServiceSentence(kModeNone, true, 0, {}, kAt, 0, clear, ""),
      BoardTooHeavy(title, "1 against 0"),
      NameNotAdopted(title, clear + std::string(500, 'n'), "is longer than 300 characters"),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  }
  EXPECT_NE(lines[0].find(shown_title), std::string::npos) << lines[0];
  EXPECT_NE(lines[11].find("ana\\x1b[2J"), std::string::npos) << lines[11];
  // A name not taken up is shown cut: it came from a peer, of any length.
  EXPECT_EQ(lines[14].rfind("the service now names " + shown_title + " \"ana\\x1b[2Jnnn", 0), 0u) << lines[14];
  EXPECT_LT(lines[14].size(), 400u);
}

}  // namespace
}  // namespace kesh::team
