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
}  // namespace kesh::team

namespace kesh::wire {
struct TeamMac;       // wire/topics_team.h
struct TeamWordPart;  // wire/team_sections.h
}  // namespace kesh::wire

namespace kesh::team {

// GitHub's web host, where a person types the sign-in code.
inline constexpr std::string_view kGitHubWebHost = "github.com";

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
// The refusal for a team this machine is not on (want quoted as Quote does).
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
// The note when a check-in's board would cost past its intake budget
// (detail: what was charged and allowed).
std::string BoardTooHeavy(std::string_view name, std::string_view detail);
// The note when a board named the team with a name this machine refuses
// (why: TeamNameWhy's clause); held is the name kept.
std::string NameNotAdopted(std::string_view held, std::string_view told, std::string_view why);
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
// Overlap wording (words_overlaps.cpp). theirName: the teammate's first name
// (the login when the name is empty); repo: a remote as the task carries it,
// shown through shortRepo; id: a pull-request or issue number as text.

// The overlap kinds, in the order the detectors try them.
inline constexpr std::string_view kSamePR = "same_pr";
inline constexpr std::string_view kSameIssue = "same_issue";
inline constexpr std::string_view kSameFiles = "same_files";
inline constexpr std::string_view kSameAgent = "same_agent";
inline constexpr std::string_view kSameTopic = "same_topic";
inline constexpr std::string_view kSameRepo = "same_repo";

// One overlap sentence per kind, led by the teammate's name.
std::string OverlapSamePR(std::string_view their_name, std::string_view their_agent,
                          std::string_view your_agent, std::string_view your_task,
                          std::string_view repo, std::string_view id);
std::string OverlapSameIssue(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task,
                             std::string_view repo, std::string_view id);
std::string OverlapSameFiles(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task);
// agent: the teammate's spelling, shown twice.
std::string OverlapSameAgent(std::string_view their_name, std::string_view agent,
                             std::string_view repo);
std::string OverlapSameTopic(std::string_view their_name, std::string_view their_agent,
                             std::string_view your_agent, std::string_view your_task);
std::string OverlapSameRepo(std::string_view their_name, std::string_view their_agent,
                            std::string_view repo);

// What one side's task is known to have done to the files both tasks name.
struct Watching {
  bool observed = false;  // a shared path was seen in that side's session
  bool dated = false;     // such a sighting carries a time
  Duration age{};         // since the most recent dated sighting
  // "edited 2 h ago", else "edited it".
  std::string edited() const;
  // "2 h ago", else "edited it too".
  std::string since() const;
};

// "pull request #42, opened by both" and its three other forms; the noun is
// "issue" for any kind but same_pr.
std::string RefEvidence(std::string_view kind, std::string_view id, bool theirs_observed,
                        bool yours_observed);
// The first path whole, up to two more (by base name when in the first's
// folder), then " and N more": "app/models/user.rb, team.rb, lib/x.rb and
// 1 more". Empty for no paths.
std::string namedFiles(const std::vector<std::string>& paths);
// files: the shared paths in the order of the person's own task.
std::string FilesEvidence(const std::vector<std::string>& files, const Watching& theirs,
                          const Watching& yours);
// The name lower-cased and made plural: "coaches", "builders".
std::string plurally(std::string_view name);
// "two coaches in one repository".
std::string AgentEvidence(std::string_view agent);
// "mo: Ana's " and the artifact phrases joined by " · ".
std::string MoEvidence(std::string_view who, const std::vector<std::string>& artifacts);
// kind, then " " and ref, then " " + Age(age) + " ago" when dated.
std::string MoArtifact(std::string_view kind, std::string_view ref, Duration age, bool dated);
// The label of a kind ("same pull request", "mo's witness"); an unknown
// kind is itself.
std::string KindWords(std::string_view kind);
// The short what of an overlap: "same pull request #42", "same files:
// user.rb, team.rb", ...; no argument is checked for emptiness.
std::string PhraseWhat(std::string_view kind, const std::vector<std::string>& files,
                       std::string_view id, std::string_view agent);
// The phrase on the person's own task row; empty for same_repo. lead: the
// team's name when this machine is on two or more teams, else empty.
std::string OverlapPhrase(std::string_view lead, std::string_view kind,
                          std::string_view their_name, std::string_view their_task,
                          std::string_view what);
// evidence (always, even empty), "theirs ...", "yours ...", "also ..."
// joined by " · ".
std::string OverlapDetail(std::string_view evidence, std::string_view theirs,
                          std::string_view yours, const std::vector<std::string>& also);
// "overlaps your T-9".
std::string TaskOverlapPhrase(std::string_view your_task);
// ", which you are editing on T-9", or ", which one of your agents is
// editing" without a task.
std::string TouchesTrail(std::string_view your_task);
// The mo cache's stale note; age: since mo last answered.
std::string MoStale(Duration age);
// "your queue overlaps theirs in one place"; empty for n <= 0.
std::string QueuedConflictsLine(int64_t n);
// "T-12 · yours · ready 3 h 10 m": task and who when not empty, then the
// state with "_" as spaces and its age.
std::string ConflictSideMeta(std::string_view task, std::string_view who, std::string_view state,
                             Duration age);

// ---------------------------------------------------------------------------
// People, machines and rows wording (words_people.cpp).

// "as of 09:05 · " when frozen (at in at_offset), then what needs you, what
// works and what landed: "Two things from the team need you. One agent is
// working. 13 things landed today."
std::string LeadSentence(int64_t needs, int64_t working, int64_t landed, bool frozen, Time at,
                         int at_offset);
// "Filtered to bob. One thing of theirs needs you."
std::string FilterSentence(std::string_view login, int64_t needs);
// The signed-in person's own filtered-view sentence.
std::string_view FilterSentenceYou();
// One strip cell's phrase: "on fix the login race · 1 waiting on you for
// 12 min", "nothing running · 25 ready, oldest 2 days — piling up".
std::string StatePhrase(bool own, int64_t working, std::string_view goal, int64_t waiting,
                        Duration waiting_oldest, int64_t ready, Duration ready_oldest,
                        bool ready_dated);
// The cells past the sixth: "4 more · 1 working, 1 away — 1 with agents
// waiting on them, 1 offline"; empty when more < 1.
std::string StripRemainder(int64_t more, int64_t working, int64_t away, int64_t waiting_on_them,
                           int64_t offline);
// "2 active · 1 ready"; empty when every count is 0.
std::string WorkCell(int64_t active, int64_t ready, int64_t blocked);
// "3 agents · 1 draining"; empty when live is 0.
std::string AgentsCell(int64_t live, int64_t draining);
// "1 approval waiting"; empty when waiting <= 0.
std::string AttentionCell(int64_t waiting);
// "on studio · laptop, laptop not seen for 2 h"; empty for no machines.
std::string MacLine(const std::vector<wire::TeamMac>& macs);
// "#12 · merged 5 min ago" when merged with a label, else "completed 2 h
// ago".
std::string LandedMeta(std::string_view ref_label, bool merged, Duration merged_age,
                       Duration completed_age);
// "showing api · web — people's counts are across all of Platform"; empty
// for no remotes.
std::string ScopeLabel(const std::vector<std::string>& remotes, std::string_view team);
// "for all of Platform"; empty without a team name.
std::string SentScopeNote(std::string_view team);
// "asked of someone else" for n >= 1, else empty.
std::string AskedElsewhereLabel(int64_t n);
// "bob's to answer"; empty without an addressee.
std::string QuestionElsewhere(std::string_view addressee);
// "handed off" for handed_off; any other word unchanged.
std::string EndedWord(std::string_view ended);
// "last: Tidy the lexer · handed off"; empty when both are empty.
std::string IdleLast(std::string_view text, std::string_view ended);
// "for scout · filed by | dev1 | ’s builder | on | studio": parts with the
// login, machine and repository flagged as data.
std::vector<wire::TeamWordPart> NotTakenByline(std::string_view for_agent, std::string_view login,
                                               std::string_view filer_agent,
                                               std::string_view filer_mac);
// "Filed by | dev1 | ’s Builder | on | studio | , | in | api | on 3 Mar, 2 d
// ago." The date is created's in offset (seconds east of UTC), English
// month names; a zero created gives the closing ".".
std::vector<wire::TeamWordPart> NotTakenFiled(std::string_view login, std::string_view filer_agent,
                                              std::string_view filer_mac, std::string_view repo,
                                              Time created, Time now, int offset);

// ---------------------------------------------------------------------------
// What was not sent (words_not_sent.cpp; the reasons are in not_sent.h).

// One clause per count above zero, in the order given, joined by " · ":
// "2 tasks not sent: their titles name a cost figure". Empty when none.
std::string NotSentLine(const std::vector<NotSentCount>& counts);
// The sent panel's cadence: "every 5 s when it changes, every 30 s regardless".
std::string_view SentCadence();

}  // namespace kesh::team
