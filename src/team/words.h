#pragma once
// Every sentence, label and count phrase that says where this machine stands
// with its team: the team page, the team verbs, the sent panel, sign-in, the
// team pass and the board overview take their words from here and show or
// log them verbatim.
//
// One section per source file, in this order: the small rules every sentence
// is built from (words.cpp), then one group of sentences per file
// (words_<group>.cpp). A new group gets its own section and file.
//
// Conventions of every text: the parts of one line are separated by " · "
// (U+00B7), a subject from what is said about it by " — " (U+2014); ages are
// Age or ShortAge. A time of day is shown in the offset the caller passes
// (seconds east of UTC; a Time carries no zone): pass LocalOffset(t) of
// base/time.h for the machine's local time.
//
// Every function is pure and takes any value (empty texts, negative counts,
// zero times) without failing; the fixed texts are built on first use. Safe
// for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::team {

struct NotSentCount;     // not_sent.h
struct SummaryOverview;  // summary.h
struct overviewFacts;    // overview_facts.h

// ---------------------------------------------------------------------------
// The small rules (words.cpp). Ages treat a negative duration as zero.

// Rounded to the whole second, halves away from zero, then cut to its unit:
// "59 s", "1 min", "1 h", "1 h 30 m", "1 day", "2 days".
std::string Age(Duration d);
// Truncated, one unit only: "59 s", "59 min", "23 h", "1 d".
std::string ShortAge(Duration d);
// Whole units spelled out, every unit truncated: "1 second", "23 hours",
// "1 day" for 47 hours.
std::string spelled(Duration d);
// n in digits and the noun in its number: "1 plan", "0 plans", "2 people"
// (any noun ending in "person"), "2 summaries".
std::string plural(int64_t n, std::string_view unit);
// "zero" to "twelve", else digits ("13", "-1").
std::string count(int64_t n);
// "one " and the singular for 1, else count(n), a space and the plural.
std::string spelled2(int64_t n, std::string_view singular, std::string_view plural_phrase);
// The first byte raised (an ASCII letter; anything else stays).
std::string capitalise(std::string_view text);
// The first Unicode character raised ("état" gives "État").
std::string sentenceCase(std::string_view text);
// The trimmed name up to its first space or tab.
std::string FirstName(std::string_view display_name);
// "a", "a and b", "a, b and c": no comma before "and".
std::string commas(const std::vector<std::string>& items);
// commas of the items when keep covers them all, else the first keep joined
// by ", " and " and N more" (digits).
std::string joinClause(const std::vector<std::string>& items, int64_t keep);
// The remote less a leading host element: "github.com/a/b" gives "a/b".
std::string shortRepo(std::string_view remote);
// The last path element of a remote; the whole remote without one.
std::string repoName(std::string_view remote);
// The time of day as "09:05" (24-hour) in the given offset.
std::string clock(Time t, int offset_seconds);

// ---------------------------------------------------------------------------
// Team status and service sentences (words_status.cpp). Modes are the words
// of mode.h; an unknown mode is treated as "team".

// The service line at the top of the team page. machines: the people online
// or away on the selected team; freshest: the smallest age of their reports;
// since: when the service was last reached (zero when never); local: a
// refusal note recorded for that team (LocalRefusal, MisroutedBoard), if any.
std::string ServiceSentence(std::string_view mode, bool reachable, int64_t machines,
                            Duration freshest, Time since, int since_offset,
                            std::string_view login, std::string_view local);
// One team's status line.
std::string TeamStatus(std::string_view name, std::string_view mode, bool reachable,
                       bool has_board, Duration board_age, Time board_at, int board_at_offset);
// "Three people in Core, two machines reporting." and the overlaps and the
// suspended members (by first name) after it.
std::string SummaryLine(std::string_view name, int64_t people, int64_t reporting,
                        int64_t overlaps, const std::vector<std::string>& suspended);
// One team's footer; empty with no overlaps and nobody suspended.
std::string Footer(std::string_view name, int64_t overlaps, int64_t suspended,
                   Duration board_age);
// Why a team's board is frozen at `at`.
std::string FrozenSentence(std::string_view name, Time at, int at_offset, Time now, bool solo);
// The sign-in line of `kesh team status`.
std::string SignedInLine(std::string_view login, std::string_view provenance,
                         std::string_view host);
// The team line of the install report and of `kesh team status`.
std::string InstallDaemonLine(const std::vector<std::string>& teams, std::string_view login,
                              Time since, int since_offset, bool solo);
// Sign-in's sentence when stored memberships were dropped: held under another
// login on this service (hosts equal ignoring case), or on another service.
std::string MembershipsDropped(std::string_view login, std::string_view host, int64_t dropped,
                               std::string_view was_host, std::string_view was_login);
// The refusal for a team this machine is not on (want quoted as Go's %q).
std::string NoSuchTeam(std::string_view want, const std::vector<std::string>& have);
// The note on a repository that cannot be added until the App is installed.
std::string InstallAppOn(std::string_view remote);
// The note on a person whose write access is unknown.
std::string AccessNote(std::string_view login);
// The note on a person whose rows this machine did not show; empty for none.
std::string RowsNotShown(int64_t n, bool unreadable);
// What the team pass logs when the service refused a plan copy.
std::string PlanCopyRefusedLog(std::string_view team, std::string_view plan, const Error& err);
// The note when this machine's own check refused a team's summary.
std::string LocalRefusal(std::string_view name, std::string_view detail);
// The note when a check-in answered for another team than the one called.
std::string MisroutedBoard(std::string_view name, std::string_view called,
                           std::string_view answered);
// Sign-in's sentence for a service that could not be reached.
std::string Unreachable(std::string_view host, const Error& detail);
// Sign-in's other sentences: asking for a code; the code to type at the
// page; the code expired; the flow stopped before GitHub answered; cancelled
// here; signed in.
std::string LoginAsking();
std::string LoginTypeCode(std::string_view page);
std::string LoginExpired();
std::string LoginStopped();
std::string LoginCancelled();
std::string LoginSignedIn(std::string_view login);
// The refusal (base/error.h) for a call made without a machine key; its
// error text is the sentence. verb: one of the actions below.
Error NoKey(std::string_view verb);

// The actions the team service client names to NoKey.
inline constexpr std::string_view kNoKeyListTeams = "listing your teams";
inline constexpr std::string_view kNoKeyCreateTeam = "creating a team";
inline constexpr std::string_view kNoKeyCheckIn = "checking in";
inline constexpr std::string_view kNoKeyListRepos = "listing the repositories you can pick from";
inline constexpr std::string_view kNoKeyAddRepo = "adding a repository";
inline constexpr std::string_view kNoKeyRemoveRepo = "removing a repository";
inline constexpr std::string_view kNoKeyReadInvites = "reading your invitations";
inline constexpr std::string_view kNoKeyInvite = "inviting someone";
inline constexpr std::string_view kNoKeyJoinTeam = "joining a team";
inline constexpr std::string_view kNoKeyLeaveTeam = "leaving a team";
inline constexpr std::string_view kNoKeyActOnTeammate = "acting on a teammate";
inline constexpr std::string_view kNoKeyRenameTeam = "renaming a team";
inline constexpr std::string_view kNoKeyDeleteTeam = "deleting a team";
inline constexpr std::string_view kNoKeySendPlan = "sending a plan";
inline constexpr std::string_view kNoKeyReadPlan = "reading a teammate's plan";

// ---------------------------------------------------------------------------
// Board overview wording (words_overview.cpp).

// The runtime calls the overview writer may make in a day, all teams.
inline constexpr int64_t kOverviewCallsPerDay = 24;

// The overview made on this machine from the facts: three sentences (who
// works on what, what landed today, how much is ready), cut from the end to
// at most 600 bytes.
std::string ComposeOverview(const overviewFacts& facts);
// Why a composed overview stands while the first runtime call is ahead.
std::string_view OverviewFirstDue();
// "overview · composed from 3 summaries · 2 h ago".
std::string OverviewTierLabel(std::string_view tier, int64_t inputs, Duration age, bool dated);
// OverviewTierLabel with the overview's own age (undated when `at` is zero).
std::string OverviewTierLabelAt(const SummaryOverview& overview, Time now);
// The note under the sent panel's overview block; calls: used today.
std::string OverviewNote(const SummaryOverview& overview, int64_t calls, std::string_view why,
                         Time now);
// "written by Kesh from 2 summaries · 5 min ago".
std::string overviewProvenance(const SummaryOverview& overview, Time now);
// "1 summary", else n and " summaries".
std::string summariesWord(int64_t n);
// A first ASCII capital lowered when an ASCII small letter follows it
// ("Fixing" gives "fixing"; "CI" and "I am" stay).
std::string lowerFirst(std::string_view text);

// ---------------------------------------------------------------------------
// Teammates' plans wording (words_plans.cpp). name: the display name the
// plans layout passes; mine: that person is the signed-in owner.

// The people after this many are folded.
inline constexpr int64_t kPlansPeopleShown = 10;

// The name, then " · " and what unless n is 0.
std::string groupLine(std::string_view name, int64_t n, std::string_view what);
// "3 active".
std::string PlansActive(int64_t n);
// groupLine of the name with PlansActive(n).
std::string PlanGroupActiveLine(std::string_view name, int64_t n);
// "1 person · 3 plans".
std::string PlansCountLine(int64_t people, int64_t plans);
// "2 of 5 people · 12 plans"; "0 of 4 people" when none is shown.
std::string PlansCountLineOf(int64_t shown, int64_t people, int64_t plans);
// "your", or the name followed by "'s".
std::string whose(std::string_view name, bool mine);
// "of your plans", or "from " and the name.
std::string planFromWhom(std::string_view name, bool mine);
// "3 more from Ana".
std::string PlansMoreFrom(int64_t n, std::string_view name, bool mine);
// "Show Ana's 3 most recent".
std::string PlansShowRecent(std::string_view name, bool mine, int64_t n);
// "3 more of Ana's plans".
std::string PlansMoreOf(int64_t n, std::string_view name, bool mine);
// "4 more people with active plans".
std::string PlansMorePeople(int64_t n, bool active);
// "6 plans · 2 wait on you".
std::string PlansMorePeopleDetail(int64_t plans, int64_t waiting);
// The fold's button past the first kPlansPeopleShown people.
std::string_view PlansPeopleFold();
// "2 hidden".
std::string PlansHidden(int64_t n);
// The closing line of the list filtered to the owner's repositories (short
// names; none means "your repositories").
std::string PlansFilterEndLine(const std::vector<std::string>& repos, int64_t elsewhere);
// Where a teammate's step that waits on the owner comes from:
// "in Ana's plan “Ship it”". owner: a first name.
std::string PlanWaitingLine(std::string_view owner, std::string_view title);

// ---------------------------------------------------------------------------
// What was not sent (words_not_sent.cpp; the reasons are in not_sent.h).

// One clause per count above zero, in the order given, joined by " · ":
// "2 tasks not sent: their titles name a cost figure". Empty when none.
std::string NotSentLine(const std::vector<NotSentCount>& counts);
// The sent panel's cadence: "every 5 s when it changes, every 30 s regardless".
std::string_view SentCadence();

}  // namespace kesh::team
