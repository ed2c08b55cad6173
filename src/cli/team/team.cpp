/*
 * Carries out the `kesh team` verbs: RunTeam takes --json off the arguments, picks the verb and
 * hands the remaining words to one handler, whose result is the exit code. Apart from serve, a
 * handler honours the parse-only stop before it loads the state directory through teamArm. Verbs
 * that call the team service go through armFor, which adds a client and one shared deadline;
 * create, repos and join then store the returned record with Remember, and leave drops it with
 * Forget. Status works from the Runner's state, last sends and cached boards, rendered as fitted
 * text or as JSON records that follow the same case order.
 */
#include "cli/team/team.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text/outside_text.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/signal_gate.h"
#include "identity/identity.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/words.h"
#include "team/client.h"
#include "team/mode.h"
#include "topics/team/page/topic.h"
#include "team/runner.h"
#include "team/summary.h"
#include "team/words.h"
#include "teamsvc/serve.h"
#include "wire/topics_team.h"

namespace kesh::cli {
namespace {

using team::Client;
using team::Membership;
using team::Runner;
using team::TeamRecord;

// A parse-only run ends before anything is read.
constexpr Sentinel kStopped{"stopped after the parse", Code::kCancelled};

// Every service call of one verb, the picker's wait included.
constexpr Duration kTeamDeadline = 30 * kSecond;

// Each call is whole lines (or a prompt), laid out for the width.
void out(std::string_view s) { Put(stdout, FitLines(s, OutputColumns())); }
// Standard output is flushed first so that, when both streams reach the same terminal, the error
// appears after the text that led to it. Unlike out, this writes the text without fitting it to
// the width.
void errLine(std::string_view s) {
  std::fflush(stdout);
  Put(stderr, s);
}

// The bare word counts too, so `kesh team create help` prints the usage instead of making a team
// of that name. Parsers test this after their value flags, so a word consumed as a flag's value is
// not taken for help.
bool isHelp(std::string_view a) { return a == "-h" || a == "help" || a == "-help" || a == "--help"; }

// The gap is given by the caller, not computed from the synopsis: size() counts bytes, and the …
// in some synopses is three bytes but one column. Whoever changes a synopsis has to adjust its
// number by hand.
std::string pad(std::string_view synopsis, size_t spaces, std::string_view what) {
  return fmt::format("{}{}{}\n", synopsis, std::string(spaces, ' '), what);
}

void teamUsage(std::FILE* f) {
  std::string u;
  u += pad("kesh team [--json]", 16, "your teams, and what each one sees");
  u += pad("kesh team create <name> [--repo …]", 1, "make a team; without --repo it prints the picker");
  u += pad("kesh team repos add <remote>", 6, "add a repository to a team");
  u += pad("kesh team repos remove <remote>", 3, "drop one; its rows stop at the next check-in");
  u += pad("kesh team invite <login> [--email …]", 3, "invite one person by GitHub login");
  u += pad("kesh team join <code>", 13, "redeem an invitation");
  u += pad("kesh team leave <team>", 12, "stop this machine's check-ins for that team");
  u += pad("kesh team status [--sent] [--team …]", 3, "what this machine last sent, word for word");
  u += pad("kesh team select <team>", 11, fmt::format("which team {} marks as selected", platform::kWords.team_place));
  u += pad("kesh team solo | kesh team team", 3, "the switch: nothing is sent, or summaries flow");
  u += pad("kesh team serve --db <path>", 7, "run the team service itself");
  u += "\n";
  u += "  Every verb but `serve` and `status` needs a key: run `kesh login` first.\n";
  u += "  A team is scoped to repositories, and every member needs GitHub write\n";
  u += "  access on every one of them — the service checks, and says who does not.\n";
  if (f == stderr) std::fflush(stdout);
  std::fwrite(u.data(), 1, u.size(), f);
}

// One line to standard error; the exit code 1.
int fail(const Error& err) {
  // A refusal and an unreachable service are shown as plain indented sentences; the remaining
  // errors get the "kesh:" prefix. The refusal is tested first because its sentence is printed in
  // place of the error's text.
  if (const Refusal* r = AsRefusal(err)) {
    errLine("  " + r->sentence + "\n");
  } else if (Is(err, team::kErrUnreachable)) {
    errLine("  " + err.text() + "\n");
  } else {
    errLine("kesh: " + err.text() + "\n");
  }
  return 1;
}

// Loads the configuration anew on each call and gives the caller sole ownership of the Runner. An
// empty state directory is refused here, before a Runner is made with nowhere to keep its files.
Result<std::unique_ptr<Runner>> teamArm() {
  const config::Config cfg = config::Load();
  if (cfg.StateDir.empty()) {
    return Fail(Code::kFailedPrecondition,
                "this machine has no state directory, so it has nowhere to keep a team key");
  }
  return team::NewRunner(cfg.StateDir);
}

std::vector<std::string> teamNames(const team::State& st) {
  std::vector<std::string> names;
  for (const Membership& m : st.Teams()) names.push_back(m.name);
  return names;
}

std::string joined(const std::vector<std::string>& items) { return Join(items, ", "); }

// Callers use this on the record the service returned, so the message lists the repositories the
// team now has, not just the one typed on the command line.
std::vector<std::string> remotesOf(const TeamRecord& r) {
  std::vector<std::string> out;
  for (const team::BoardRepo& repo : r.repos) out.push_back(repo.remote);
  return out;
}

// ---------------------------------------------------------------------------
// status

void printOverlaps(std::string& b, const wire::Team& t) {
  if (t.overlaps.empty()) return;
  // Whatever is not exactly "weak" counts as strong, an empty strength included: "weak", "strong"
  // and "" give 2. With a count of zero the heading is left out, but the weak overlaps below are
  // still listed.
  int64_t strong = 0;
  for (const wire::TeamOverlap& o : t.overlaps) {
    if (o.strength != "weak") ++strong;
  }
  if (strong > 0) b += fmt::format("    {}: {}\n", "overlaps with your work", strong);
  for (const wire::TeamOverlap& o : t.overlaps) {
    // Built from teammates' task titles and paths.
    std::string line = "      " + VisibleControls(o.sentence);
    if (!o.strength.empty()) line += "   " + VisibleControls(o.strength);
    b += line + "\n";
    if (!o.detail.empty()) b += "         " + VisibleControls(o.detail) + "\n";
  }
}

// The team page as this machine's runner would build it now, for the
// verb's own view of each team.
std::optional<wire::TeamTopic> teamTopicNow(const Runner& r, const team::State& st, Time now) {
  // The topic arrives through a callback, so it is built into this local and returned afterwards.
  // It stays empty if the callback is not run, which is why both callers test it before reading
  // its teams.
  std::optional<wire::TeamTopic> topic;
  r.TopicWith(now, std::nullopt, {}, {},
              team::MeInputs{st.login, st.name, std::string(identity::kVerifiedGithub)},
              [&](const team::TopicInputs& in) { topic = team::Topic(in); });
  return topic;
}

void printTeams(std::string& b, const Runner& r, const team::State& st, Time now) {
  const std::optional<wire::TeamTopic> topic = teamTopicNow(r, st, now);
  // The map holds pointers into topic->teams, so topic must outlive it and its teams must not be
  // changed while it is in use. If an id came twice, emplace would keep the first entry.
  std::map<std::string, const wire::Team*, std::less<>> by_id;
  if (topic) {
    for (const wire::Team& t : topic->teams) by_id.emplace(t.id, &t);
  }
  const bool solo = st.TopicMode() == team::kModeSolo;
  const size_t width = OutputColumns();
  b += "\n";
  for (const Membership& m : st.Teams()) {
    // Each team's lines are fitted on their own: a line two teams share is
    // said under each.
    std::string t;
    // The name and role come from the team service, which any owner names.
    t += fmt::format("{}{} ({}) · {}\n", m.id == st.selected ? "* " : "  ", VisibleControls(m.name),
                    VisibleControls(m.role), VisibleControls(joined(m.repos)));
    // The last send is looked up by team id, so it is found whatever the team is called now.
    const team::Sender::lastSend sent = r.Sender().LastSent(m.id);
    if (sent.found) {
      t += fmt::format("    last sent {} ago\n", team::Age(now - sent.at));
    } else {
      t += "    never checked in from this machine\n";
    }
    // The order of these cases is the rule: a refusal made on this machine comes first, even where
    // no board was found, then a missing board, a frozen one, the service's sentence, and last the
    // board itself. teamsShown repeats the same order, and a change made in only one place would
    // let the text and the JSON disagree.
    const auto [cached, found] = r.Boards().Board(m.id);
    if (!cached.local.empty()) {
      t += fmt::format("    this machine refused to build a summary: {}\n", cached.local);
    } else if (!found) {
      t += "    no board yet — the daemon fetches one at its next tick\n";
    } else if (cached.frozen) {
      t += fmt::format("    frozen: {}\n",
                      team::FrozenSentence(m.name, cached.at, LocalOffset(cached.at), now, solo));
    } else if (!cached.sentence.empty()) {
      t += fmt::format("    the service says: {}\n", VisibleControls(cached.sentence));
    } else if (cached.board) {
      // The count is kept apart because it also picks the noun: 1 gives "1 person", 0 and 2 give
      // "0 people" and "2 people".
      const size_t people = cached.board->people.size();
      t += fmt::format("    board {} old · {} {}\n", team::Age(now - cached.at), people, people == 1 ? "person" : "people");
    }
    // A team the topic does not hold simply gets no overlap lines; the lines above come from the
    // local state and do not depend on the topic.
    if (auto it = by_id.find(m.id); it != by_id.end()) printOverlaps(t, *it->second);
    b += FitLines(t, width);
  }
  // The note belongs to the whole topic and not to one team, so it is printed once, after the last
  // team.
  if (topic && !topic->overlaps_note.empty()) b += FitLines("\n  " + topic->overlaps_note + "\n", width);
}

// What `kesh team --json` prints: the facts of the text, ages given as the
// instants they are counted from. A board's state is "refused_here" (this
// machine built no summary; reason says why), "none" (no board fetched
// yet), "frozen" (the service went dark; sentence says since when),
// "refused_by_service" (sentence is the service's) or "current".
struct TeamBoardShown {
  // teamsShown fills this struct by position, as in {"frozen", "", sentence, at}. Reordering the
  // members would put values under the wrong keys, and between the strings the compiler would not
  // notice.
  std::string state;
  std::string reason;
  std::string sentence;
  // Set only for "frozen" and "current"; in the other states it stays zero.
  Time at{};
  int64_t people = 0;
};
// The quoted names are the keys that readers of the JSON depend on. A member can be renamed
// freely, but changing its key changes the output format.
KESH_JSON_RECORD(TeamBoardShown, KESH_F(state, "state"), KESH_F(reason, "reason", json::kOmitEmpty),
                 KESH_F(sentence, "sentence", json::kOmitEmpty),
                 KESH_F(at, "at", json::kTimeSeconds, json::kOmitZero),
                 KESH_F(people, "people", json::kOmitEmpty));

// The first five members are filled by position, in teamsShown and in printSentJSON, so id, name,
// role, repos and selected must stay first and in this order.
struct TeamShown {
  std::string id, name, role;
  std::vector<std::string> repos;
  bool selected = false;
  Time last_sent_at{};  // zero: never checked in from this machine
  TeamBoardShown board;
  // Counted by the same rule as the text's heading: each overlap whose strength is not "weak". The
  // overlaps list still carries the weak ones.
  int64_t strong_overlaps = 0;
  std::vector<wire::TeamOverlap> overlaps;
  // With --sent: what this machine last sent, word for word.
  std::optional<team::Summary> summary;
};
KESH_JSON_RECORD(TeamShown, KESH_F(id, "id"), KESH_F(name, "name"), KESH_F(role, "role"),
                 KESH_F(repos, "repos", json::kAlwaysArray), KESH_F(selected, "selected"),
                 KESH_F(last_sent_at, "last_sent_at", json::kTimeSeconds, json::kOmitZero),
                 KESH_F(board, "board"), KESH_F(strong_overlaps, "strong_overlaps"),
                 KESH_F(overlaps, "overlaps", json::kAlwaysArray), KESH_F(summary, "summary", json::kOmitEmpty));

// For a signed-out machine runTeamStatus leaves everything but signed_in at its default. With
// --sent, printSentJSON may still add teams, so a filled list does not prove that the machine is
// signed in.
struct TeamStatusShown {
  bool signed_in = false;
  std::string login;
  std::string identity;
  std::string service;
  Time signed_in_at{};
  std::string mode;
  std::vector<TeamShown> teams;
  std::string overlaps_note;
};
KESH_JSON_RECORD(TeamStatusShown, KESH_F(signed_in, "signed_in"), KESH_F(login, "login", json::kOmitEmpty),
                 KESH_F(identity, "identity", json::kOmitEmpty), KESH_F(service, "service", json::kOmitEmpty),
                 KESH_F(signed_in_at, "signed_in_at", json::kTimeSeconds, json::kOmitZero),
                 KESH_F(mode, "mode", json::kOmitEmpty), KESH_F(teams, "teams", json::kAlwaysArray),
                 KESH_F(overlaps_note, "overlaps_note", json::kOmitEmpty));

// `kesh team status --sent --json`: per team, what was last sent.

// The facts printTeams prints, one record per team.
std::vector<TeamShown> teamsShown(const Runner& r, const team::State& st, Time now, std::string& overlaps_note) {
  // overlaps_note is a second result: it is written only when a topic was built, and otherwise
  // keeps what the caller passed in.
  const std::optional<wire::TeamTopic> topic = teamTopicNow(r, st, now);
  std::map<std::string, const wire::Team*, std::less<>> by_id;
  if (topic) {
    for (const wire::Team& t : topic->teams) by_id.emplace(t.id, &t);
    overlaps_note = topic->overlaps_note;
  }
  const bool solo = st.TopicMode() == team::kModeSolo;
  std::vector<TeamShown> shown;
  for (const Membership& m : st.Teams()) {
    TeamShown t{m.id, m.name, m.role, m.repos, m.id == st.selected};
    // When nothing was sent the time stays zero, which this record uses for "never checked in".
    if (const team::Sender::lastSend sent = r.Sender().LastSent(m.id); sent.found) t.last_sent_at = sent.at;
    const auto [cached, found] = r.Boards().Board(m.id);
    // Keep these cases in the order printTeams tests them. For example, an entry with both a local
    // refusal and a frozen board is "refused_here" in the JSON, just as the text reports only the
    // refusal.
    if (!cached.local.empty()) {
      t.board = {"refused_here", cached.local};
    } else if (!found) {
      t.board.state = "none";
    } else if (cached.frozen) {
      t.board = {"frozen", "", team::FrozenSentence(m.name, cached.at, LocalOffset(cached.at), now, solo), cached.at};
    } else if (!cached.sentence.empty()) {
      t.board = {"refused_by_service", "", cached.sentence};
    } else {
      // This also takes in an entry that was found but holds no board: its state is "current" with
      // 0 people, where the text prints no board line at all.
      t.board = {"current", "", "", cached.at,
                 cached.board ? static_cast<int64_t>(cached.board->people.size()) : 0};
    }
    if (auto it = by_id.find(m.id); it != by_id.end()) {
      // The overlaps are copied, not moved, because by_id points at const teams inside the topic.
      t.overlaps = it->second->overlaps;
      for (const wire::TeamOverlap& o : t.overlaps) {
        if (o.strength != "weak") ++t.strong_overlaps;
      }
    }
    shown.push_back(std::move(t));
  }
  return shown;
}

// --sent's JSON is the status's own object, the teams cut to the one asked
// for, each carrying the summary it last sent.
int printSentJSON(const Runner& r, const team::State& st, std::string_view want, TeamStatusShown shown) {
  // Signed out, the status lists no teams; what was sent is still on file.
  if (shown.teams.empty()) {
    // Only the identifying fields are filled here, so board, overlaps and last_sent_at keep their
    // defaults in these rows.
    for (const Membership& m : st.Teams()) shown.teams.push_back({m.id, m.name, m.role, m.repos, m.id == st.selected});
  }
  std::vector<TeamShown> kept;
  for (TeamShown& t : shown.teams) {
    // An id has to match exactly, a name in any case; an empty want keeps each team. Two teams
    // whose names differ only in case are both kept.
    if (!want.empty() && t.id != want && !EqualFold(t.name, want)) continue;
    if (team::Sender::lastSend sent = r.Sender().LastSent(t.id); sent.found) t.summary = std::move(sent.summary);
    // The row is moved out of shown.teams, so this must remain the last use of t. The old list is
    // replaced as a whole after the loop.
    kept.push_back(std::move(t));
  }
  // With teams present, an empty result means that want matched none of them, since an empty want
  // would have kept them all. A machine on no team is not an error and prints an empty list.
  if (kept.empty() && !st.Teams().empty()) {
    errLine("  " + team::NoSuchTeam(want, teamNames(st)) + "\n");
    return 1;
  }
  shown.teams = std::move(kept);
  return PutJSON(stdout, stderr, "kesh team", shown);
}

// The sentences are laid out for the width; the summary stays JSON that
// reads back as what was sent (FitJSONLines).
int printSent(std::string& b, const Runner& r, const team::State& st, std::string_view want, Time now) {
  // Text is gathered in b and the caller prints it whatever code comes back, so teams laid out
  // before a failed encode still reach standard output.
  const size_t width = OutputColumns();
  bool any = false;
  for (const Membership& m : st.Teams()) {
    if (!want.empty() && m.id != want && !EqualFold(m.name, want)) continue;
    // Set before the last send is looked up, so a known team that has sent nothing gets its own
    // sentence and is not reported as unknown.
    any = true;
    std::string head = fmt::format("\n  {} — ", VisibleControls(m.name));
    const team::Sender::lastSend sent = r.Sender().LastSent(m.id);
    if (!sent.found) {
      b += FitLines(head + "nothing has been sent from this machine yet.\n", width);
      continue;
    }
    // The clock time uses the UTC offset in force when the summary was sent, not the present one.
    // A send from before a daylight-saving change therefore still shows the local time of that
    // moment.
    head += fmt::format("sent {} ({} ago). This is the whole of it:\n\n",
                        FormatLayout(sent.at, "15:04:05", LocalOffset(sent.at)), team::Age(now - sent.at));
    b += FitLines(head, width);
    Result<std::string> text = json::Encode(sent.summary, json::Options::Indented("  ", "  "));
    if (!text) return fail(text.error());
    b += FitJSONLines(fmt::format("  {}\n\n", *text), width);
    std::string tail;
    const std::string not_sent = team::NotSentLine(sent.summary.local.not_sent);
    if (!not_sent.empty()) tail += "  " + not_sent + "\n";
    tail += "  nothing else leaves this machine — no transcripts, no diffs, no costs\n";
    tail += "  never: transcripts · diffs · costs · acceptance text · home-directory paths · task description text\n";
    b += FitLines(tail, width);
  }
  if (!any) {
    errLine("  " + team::NoSuchTeam(want, teamNames(st)) + "\n");
    return 1;
  }
  return 0;
}

// Help is answered during the loop, before the parse-only stop. Words that are no known flag are
// passed over, and if --team is repeated the last value wins.
int runTeamStatus(const std::vector<std::string>& args, bool json) {
  bool sent = false;
  std::string want;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--sent") {
      sent = true;
    } else if (args[i] == "--team") {
      if (i + 1 < args.size()) want = args[++i];
    } else if (isHelp(args[i])) {
      teamUsage(stdout);
      return 0;
    }
  }
  if (StopAfterParse()) return 0;
  Result<std::unique_ptr<Runner>> r = teamArm();
  if (!r) return fail(r.error());
  // This one copy of the state serves the whole run, so the sign-in lines, the team list and the
  // boards' solo wording agree with each other.
  const team::State st = (*r)->State();
  // The JSON path comes before the signed-in test, so a reader gets an object with signed_in false
  // instead of a sentence it cannot parse.
  if (json) {
    TeamStatusShown shown;
    shown.signed_in = st.SignedIn();
    if (shown.signed_in) {
      shown.login = st.login;
      shown.identity = std::string(identity::kVerifiedGithub);
      shown.service = st.Host();
      shown.signed_in_at = st.signed_in_at;
      shown.mode = std::string(st.TopicMode());
      shown.teams = teamsShown(**r, st, Now(), shown.overlaps_note);
    }
    if (sent) return printSentJSON(**r, st, want, std::move(shown));
    return PutJSON(stdout, stderr, "kesh team", shown);
  }
  if (!st.SignedIn()) {
    out(fmt::format("  not signed in. `kesh login` shows a code you type into {}.\n", team::kGitHubWebHost));
    return 0;
  }
  out("  " + team::SignedInLine(st.login, identity::kVerifiedGithub, st.Host()) + "\n");
  out("  " +
      team::InstallDaemonLine(teamNames(st), st.login, st.signed_in_at, LocalOffset(st.signed_in_at),
                              st.TopicMode() == team::kModeSolo) +
      "\n");
  if (st.Teams().empty()) {
    out("\n  On no team yet: `kesh team create <name>`, or join with an invitation.\n");
    return 0;
  }
  // Read once and passed down, so the ages printed for different teams are counted from the same
  // instant.
  const Time now = Now();
  if (sent) {
    std::string b;
    const int code = printSent(b, **r, st, want, now);
    // Put is used instead of out because the pieces of b are already fitted, and the summary's
    // JSON must not go through FitLines, which is meant for sentences.
    Put(stdout, b);
    return code;
  }
  std::string b;
  printTeams(b, **r, st, now);
  Put(stdout, b);
  return 0;
}

// ---------------------------------------------------------------------------
// changes on the service

// The runner, the resolved team (when want is given), the client and the
// verb's deadline, made in that order.
struct armed {
  // On success runner and client are set, so callers use both without testing them. team stays
  // empty when armFor was given no name. Callers hold a reference to deadline.ctx, so this object
  // has to live until the verb's last service call.
  std::unique_ptr<Runner> runner;
  Membership team;
  std::optional<Client> client;
  ContextAndCancel deadline;
};

// No value and an empty value differ: std::nullopt skips resolving, for create and join, whose
// team is not known here yet. An empty string still goes to Resolve, which then has to settle on a
// team without a name.
Result<armed> armFor(const std::optional<std::string>& want) {
  armed a;
  // The stop travels as an error so that it leaves through the normal return path; callers compare
  // it with kStopped and turn it into exit code 0.
  if (StopAfterParse()) return Fail(kStopped);
  KESH_ASSIGN_OR_RETURN(a.runner, teamArm());
  // Resolving comes before the client is made, so a name that cannot be resolved ends the verb
  // before the service is called.
  if (want) {
    KESH_ASSIGN_OR_RETURN(a.team, a.runner->Resolve(*want));
  }
  KESH_ASSIGN_OR_RETURN(Client c, a.runner->Client());
  a.client = std::move(c);
  // Started last, so loading the configuration and resolving the team do not use up the time meant
  // for service calls.
  a.deadline = WithTimeout(Context::Background(), kTeamDeadline);
  return a;
}

// Standard input ended before a line end.
constexpr Sentinel kInputEnded{"EOF", Code::kFailedPrecondition};

// Reads one line of standard input, without its line end.
Result<std::string> readLine() {
  // The picker's prompt has no line end and could otherwise sit in the buffer while the program
  // waits for an answer.
  std::fflush(stdout);
  std::string line;
  for (;;) {
    // Kept as int so that EOF stays distinct from the byte 0xFF; it becomes a char only after the
    // test.
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      // fgetc returns EOF for a read error as well as for the end of input, and ferror tells them
      // apart. Text read before an early end is dropped: "1 2" without a line end gives
      // kInputEnded, not a line.
      if (std::ferror(stdin)) return Fail(Code::kIoError, "reading standard input failed");
      return Fail(kInputEnded);
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

// Lets people type "1." as the list shows it, or "1, 2" with commas. Only the ends are trimmed:
// ",2." becomes "2" and "..." becomes empty, but "1,2" stays whole and the picker refuses it.
std::string_view trimDots(std::string_view f) {
  while (!f.empty() && (f.front() == '.' || f.front() == ',')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == '.' || f.back() == ',')) f.remove_suffix(1);
  return f;
}

// The repositories the owner picks; a code other than 0 ends the verb.
int pickRepos(const Context& ctx, const Client& client, std::vector<std::string>& picked) {
  Result<std::vector<team::Candidate>> cands = client.Candidates(ctx);
  if (!cands) return fail(cands.error());
  // An empty answer is handled apart from the later listed.empty() test, which covers candidates
  // that exist but were all skipped for want of the app.
  if (cands->empty()) {
    errLine(
        "  the service lists no repository you can write to with the Skeld App installed. Install it where "
        "your repositories live, then try again.\n");
    return 1;
  }
  out("\n  Pick the repositories this team is about:\n");
  std::vector<std::string> listed;
  for (const team::Candidate& c : *cands) {
    // Skipped candidates take no number, so the numbers shown index listed and not cands. With
    // three candidates, the second without the app, the third is shown as 2 and picked as
    // listed[1].
    if (!c.app_installed) continue;
    listed.push_back(c.remote);
    out(fmt::format("  {:2d}. {}  ({})\n", listed.size(), VisibleControls(c.remote), VisibleControls(c.access)));
  }
  out("  A repository you can only read is not listed, and neither is one whose\n");
  out("  account has no Skeld App — install it there and run this again.\n");
  if (listed.empty()) {
    errLine("\n  none of them has the Skeld App installed yet.\n");
    return 1;
  }
  out("\n  numbers, separated by spaces: ");
  Result<std::string> line = readLine();
  // The end of input is tested before other failures because it has its own advice and exits with
  // 2, while a real read error goes through fail and exits with 1.
  if (!line && Is(line.error(), kInputEnded)) {
    // No terminal (a pipe, a script, /dev/null): say what works there.
    errLine(
        "\n  standard input ended before a line of numbers was read. Name the repositories instead: "
        "`kesh team create <name> --repo <remote>`, once per repository.\n");
    return 2;
  }
  if (!line) return fail(line.error());
  for (const std::string& field : Fields(*line)) {
    const std::string_view n = trimDots(field);
    Result<int64_t> v = ParseInt(n, 10, 64);
    // The numbers shown start at 1, so with three repositories 1 to 3 are accepted and 0 and 4
    // refused. This check is what keeps the index below inside listed.
    if (n.empty() || !v || *v < 1 || *v > static_cast<int64_t>(listed.size())) {
      errLine(fmt::format("  {} is not one of the numbers above.\n", Quote(field)));
      return 2;
    }
    picked.push_back(listed[static_cast<size_t>(*v - 1)]);
  }
  // Reached when the line held no fields, for example when only Enter was pressed.
  if (picked.empty()) {
    errLine("  a team with no repository sees nothing. Pick at least one.\n");
    return 2;
  }
  return 0;
}

int runTeamCreate(const std::vector<std::string>& args) {
  std::vector<std::string> repos;
  std::optional<std::string> name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--repo") {
      if (i + 1 < args.size()) repos.push_back(args[++i]);
    } else if (isHelp(args[i])) {
      teamUsage(stdout);
      return 0;
    } else if (!name) {
      // The first word that is no flag becomes the name; a name of several words has to be quoted
      // in the shell, as later words are passed over.
      name = args[i];
    }
  }
  // Checked before armFor, so a parse-only run still reports a missing or blank name with code 2.
  if (!name || TrimSpace(*name).empty()) {
    errLine(UsageRefusal("kesh team create", "a team needs a name, as in kesh team create \"Skeld\""));
    return 2;
  }
  Result<armed> a = armFor(std::nullopt);
  if (!a) return Is(a.error(), kStopped) ? 0 : fail(a.error());
  // A second team of a name this machine already has one by would leave
  // every later --team and select of that name ambiguous.
  const team::State held = a->runner->State();
  for (const Membership& m : held.Teams()) {
    // Names are compared without outer spaces and in any case, so " Skeld " collides with "skeld".
    if (!EqualFold(TrimSpace(m.name), TrimSpace(*name))) continue;
    errLine(fmt::format("kesh team create: this machine is already on a team named {} ({}), so no team was made. "
                        "Give the new team another name, or work in that one with `kesh team select {}`.\n",
                        VisibleControls(m.name), m.id, m.id));
    return 1;
  }
  const Context& ctx = a->deadline.ctx;
  // The picker runs only when no --repo was given, and a nonzero code from it is passed on as it
  // is, since it has already printed its own message.
  if (repos.empty()) {
    if (const int code = pickRepos(ctx, *a->client, repos); code != 0) return code;
  }
  Result<TeamRecord> made = a->client->Create(ctx, *name, repos);
  if (!made) return fail(made.error());
  // The service has made the team by now. If storing it here fails, the verb returns 1 although
  // the team exists there.
  if (Status s = a->runner->Remember(*made); !s) return fail(s.error());
  out(fmt::format("\n  {} is yours, with {}.\n", VisibleControls(made->name), VisibleControls(joined(repos))));
  out("  Invite somebody: `kesh team invite <their github login>`.\n");
  return 0;
}

int runTeamRepos(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    errLine(UsageRefusal("kesh team repos", "it takes add <remote> or remove <remote>"));
    return 2;
  }
  const std::string& sub = args[0];
  const std::string& remote = args[1];
  std::string want;
  // The scan starts after the sub-verb and the remote, which are taken by position; --team
  // therefore has to follow them.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--team" && i + 1 < args.size()) want = args[++i];
  }
  Result<armed> a = armFor(want);
  if (!a) return Is(a.error(), kStopped) ? 0 : fail(a.error());
  const Context& ctx = a->deadline.ctx;
  Result<TeamRecord> rec;
  if (sub == "add") {
    rec = a->client->AddRepo(ctx, a->team.id, remote);
  } else if (sub == "remove" || sub == "rm") {
    rec = a->client->RemoveRepo(ctx, a->team.id, remote);
  } else {
    errLine(fmt::format("  `kesh team repos {}` is not a verb; it is add or remove.\n", sub));
    return 2;
  }
  if (!rec) return fail(rec.error());
  // The returned record is the service's new view of the team, and storing it brings the local
  // list of repositories up to date.
  if (Status s = a->runner->Remember(*rec); !s) return fail(s.error());
  out(fmt::format("  {} is now about {}.\n", VisibleControls(rec->name), VisibleControls(joined(remotesOf(*rec)))));
  return 0;
}

int runTeamInvite(const std::vector<std::string>& args) {
  std::string want, email;
  std::optional<std::string> login;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--team") {
      if (i + 1 < args.size()) want = args[++i];
    } else if (args[i] == "--email") {
      if (i + 1 < args.size()) email = args[++i];
    } else if (!login) {
      login = args[i];
    }
  }
  if (!login) {
    errLine(UsageRefusal("kesh team invite", "missing who to invite (their GitHub login)"));
    return 2;
  }
  Result<armed> a = armFor(want);
  if (!a) return Is(a.error(), kStopped) ? 0 : fail(a.error());
  // The email is passed on as an empty string when the flag was not given; the login is always
  // present here.
  Result<team::Invitation> inv = a->client->Invite(a->deadline.ctx, a->team.id, *login, email);
  if (!inv) return fail(inv.error());
  out("  " + inv->sentence + "\n");
  return 0;
}

int runTeamJoin(const std::vector<std::string>& args) {
  if (args.empty()) {
    errLine("  `kesh team join <code>` — the code is in the email, or in the link.\n");
    return 2;
  }
  Result<armed> a = armFor(std::nullopt);
  if (!a) return Is(a.error(), kStopped) ? 0 : fail(a.error());
  Result<TeamRecord> rec = a->client->Join(a->deadline.ctx, args[0]);
  if (!rec) return fail(rec.error());
  // The team has to be remembered for later verbs to find it, because they work from the teams in
  // this machine's state.
  if (Status s = a->runner->Remember(*rec); !s) return fail(s.error());
  out(fmt::format("  You are on {}, as {}.\n", VisibleControls(rec->name), VisibleControls(rec->role)));
  out("  This machine will send that team a summary of its work in " + ToLower(joined(remotesOf(*rec))) +
      " every 30 seconds.\n");
  return 0;
}

int runTeamLeave(const std::vector<std::string>& args) {
  // Without an argument an empty string is passed, not std::nullopt, so that Resolve still runs
  // and a->team has an id to leave.
  Result<armed> a = armFor(args.empty() ? std::string() : args[0]);
  if (!a) return Is(a.error(), kStopped) ? 0 : fail(a.error());
  if (Status s = a->client->Leave(a->deadline.ctx, a->team.id); !s) return fail(s.error());
  // Only after the service accepted: a refused leave keeps the team here.
  if (Status s = a->runner->Forget(a->team.id); !s) return fail(s.error());
  // The name is still at hand after Forget because armed holds its own copy of the membership.
  out(fmt::format("  You have left {}. Nothing on this machine changed; an owner can invite you back.\n",
                  VisibleControls(a->team.name)));
  return 0;
}

int runTeamSelect(const std::vector<std::string>& args) {
  if (args.empty()) {
    errLine(fmt::format("  `kesh team select <team>` — which team {} marks as selected.\n", platform::kWords.team_place));
    return 2;
  }
  // Selecting changes only local state, so this takes a bare Runner from teamArm and needs neither
  // a client nor a deadline.
  if (StopAfterParse()) return 0;
  Result<std::unique_ptr<Runner>> r = teamArm();
  if (!r) return fail(r.error());
  Result<Membership> m = (*r)->Resolve(args[0]);
  if (!m) return fail(m.error());
  // Select gets the resolved id and not the typed text, which printTeams and teamsShown rely on
  // when they compare st.selected with a team's id.
  if (Status s = (*r)->Select(m->id); !s) return fail(s.error());
  out(fmt::format("  {} is selected now: {} marks it with *, and its board is the one refreshed every 15 seconds.\n",
                  VisibleControls(m->name), platform::kWords.team_place));
  return 0;
}

// The verb itself is the mode: RunTeam passes "solo" or "team" straight through to SetMode, so
// renaming either verb would change the value stored.
int runTeamMode(std::string_view mode) {
  if (StopAfterParse()) return 0;
  Result<std::unique_ptr<Runner>> r = teamArm();
  if (!r) return fail(r.error());
  if (Status s = (*r)->SetMode(mode); !s) return fail(s.error());
  if (mode == team::kModeSolo) {
    out(fmt::format("  Solo: nothing leaves this machine. {} shows the last board, with its time.\n",
                    platform::kWords.team_place));
  } else {
    out("  Team: a summary is sent every 30 seconds, or when something changed. `kesh team status --sent` "
        "prints exactly what that is.\n");
  }
  return 0;
}

int runTeamServe(const std::vector<std::string>& args) {
  teamsvc::ServeSeams seams = teamsvc::RealServeSeams();
  // From here SIGINT and SIGTERM reach only the service, which stops
  // gracefully on them.
  seams.take_signals = [] { return daemon::TakeSignals(); };
  // The service parses its own arguments, so it is handed the parse-only test to apply itself once
  // that is done.
  seams.stop_after_parse = [] { return StopAfterParse(); };
  return teamsvc::TeamServeMain(args, seams);
}

}  // namespace

int RunTeam(const std::vector<std::string>& all) {
  // The dispatcher lets --json through only to the verbs that print it.
  std::vector<std::string> args = all;
  // Must run before the verb is read: in `kesh team --json` the flag would otherwise stand in the
  // verb's place. With it gone no words remain, and the verb falls back to status.
  const bool json = TakeJsonFlag(args);
  const std::string verb = args.empty() ? "status" : args[0];
  // The empty case is split off because begin() + 1 would point past the end of an empty vector.
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (isHelp(verb)) {
    teamUsage(stdout);
    return 0;
  }
  // Serve leaves before the flag check below, which knows only the client verbs' flags.
  if (verb == "serve") return runTeamServe(rest);
  // A value flag given last has no value: a misuse, before anything is read.
  for (const char* flag : {"--team", "--repo", "--email"}) {
    if (verb != "serve" && !rest.empty() && rest.back() == flag) {
      errLine(UsageRefusal("kesh team " + verb, std::string("flag needs an argument: ") + flag));
      return 2;
    }
  }
  if (verb == "status") return runTeamStatus(rest, json);
  if (verb == "create") return runTeamCreate(rest);
  if (verb == "repos") return runTeamRepos(rest);
  if (verb == "invite") return runTeamInvite(rest);
  if (verb == "join") return runTeamJoin(rest);
  if (verb == "leave") return runTeamLeave(rest);
  if (verb == "select") return runTeamSelect(rest);
  // Both words share one handler, which tells them apart by the text it is given.
  if (verb == "solo" || verb == "team") return runTeamMode(verb);
  errLine(UsageRefusal("kesh team", "unknown command " + Quote(verb)));
  return 2;
}

}  // namespace kesh::cli
