#include "team/words.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/outside_text.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/words.h"
#include "team/internal/words_internal.h"
#include "team/mode.h"

namespace kesh::team {

// Every name, login, host and sentence below may come from another person,
// machine or service: each is printed with its control characters made
// visible, so none can move the cursor or retitle a terminal.
namespace {
std::vector<std::string> VisibleWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back(VisibleControls(w));
  return out;
}
}  // namespace

std::string ServiceSentence(std::string_view mode, bool reachable, int64_t machines,
                            Duration freshest, Time since, int since_offset,
                            std::string_view login_given, std::string_view local) {
  const std::string login = VisibleControls(login_given);
  if (mode == kModeNone) {
    if (login.empty()) return "no team yet";
    return internal::Cat({"signed in as ", login, " · no team yet"});
  }
  if (mode == kModeSolo) return "nothing leaves this machine";
  if (mode == kModeSignedOut) return "sign in with GitHub to see your team";
  if (reachable && machines == 0) return "connected · no machines reporting";
  if (reachable) return internal::Cat({"connected · ", plural(machines, "machine"), " · ", Age(freshest)});
  if (!local.empty()) return std::string(local);
  if (!IsZero(since)) return "team service unreachable since " + clock(since, since_offset);
  return "waiting for the first check-in";
}

std::string TeamStatus(std::string_view name_given, std::string_view mode, bool reachable,
                       bool has_board, Duration board_age, Time board_at, int board_at_offset) {
  const std::string name = VisibleControls(name_given);
  if (mode == kModeSolo) {
    if (has_board) {
      return internal::Cat({"solo · nothing is sent · this is ", name, " as it was at ",
                  clock(board_at, board_at_offset)});
    }
    return internal::Cat({"solo · nothing is sent · nothing has arrived for ", name, " yet"});
  }
  if (reachable) {
    if (has_board) {
      return internal::Cat({"connected · teammates see your work summaries for this team · updated ",
                  Age(board_age), " ago"});
    }
    return internal::Cat({"connected · teammates see your work summaries for this team · waiting for ", name,
                "'s first board"});
  }
  if (has_board) {
    return internal::Cat({"team service unreachable since ", clock(board_at, board_at_offset), " · this is ",
                name, " as it was then"});
  }
  return internal::Cat({"team service unreachable · nothing has arrived for ", name, " yet"});
}

std::string SummaryLine(std::string_view name_given, int64_t people, int64_t reporting,
                        int64_t overlaps, const std::vector<std::string>& suspended_given) {
  const std::string name = VisibleControls(name_given);
  const std::vector<std::string> suspended = VisibleWords(suspended_given);
  std::string out = internal::Cat({capitalise(spelled2(people, "person", "people")), " in ", name, ", ",
                         spelled2(reporting, "machine", "machines"), " reporting."});
  if (overlaps == 1) {
    out += " One place your work overlaps someone else's.";
  } else if (overlaps >= 2) {
    out += internal::Cat({" ", capitalise(count(overlaps)), " places your work overlaps someone else's."});
  }
  if (!suspended.empty()) {
    std::vector<std::string> firsts;
    firsts.reserve(suspended.size());
    for (const std::string& s : suspended) firsts.push_back(FirstName(s));
    std::sort(firsts.begin(), firsts.end());
    if (firsts.size() == 1) {
      out += internal::Cat({" ", firsts[0], " is suspended; an owner decides."});
    } else {
      out += internal::Cat({" ", commas(firsts), " are suspended; an owner decides."});
    }
  }
  return out;
}

std::string Footer(std::string_view name_given, int64_t overlaps, int64_t suspended,
                   Duration board_age) {
  const std::string name = VisibleControls(name_given);
  std::vector<std::string> parts;
  if (overlaps > 0) parts.push_back(plural(overlaps, "overlap") + " with your work");
  if (suspended > 0) parts.push_back(plural(suspended, "member") + " suspended");
  if (parts.empty()) return "";
  parts.push_back(internal::Cat({"updated ", Age(board_age), " ago"}));
  return internal::Cat({"From ", name, ": ", Join(parts, " · ")});
}

std::string FrozenSentence(std::string_view name_given, Time at, int at_offset, Time now, bool solo) {
  const std::string name = VisibleControls(name_given);
  std::string out = internal::Cat({"This is ", name, " as it was at ", clock(at, at_offset), ", ",
                         spelled(internal::Elapsed(at, now)), " ago."});
  if (solo) {
    out += " The switch says Solo, so nothing has been sent since; "
           "flip it to Team and this page goes live.";
  } else {
    out += " The team service has been unreachable since then; "
           "nothing here updates until it answers.";
  }
  return out;
}

std::string SignedInLine(std::string_view login_given, std::string_view provenance,
                         std::string_view host_given) {
  const std::string login = VisibleControls(login_given);
  const std::string host = VisibleControls(host_given);
  return internal::Cat({"signed in as ", login, " · ", provenance, " · service ", host});
}

std::string InstallDaemonLine(const std::vector<std::string>& teams_given, std::string_view login_given,
                              Time since, int since_offset, bool solo) {
  const std::vector<std::string> teams = VisibleWords(teams_given);
  const std::string login = VisibleControls(login_given);
  if (teams.empty()) return "team: none, Solo";
  const std::string names = Join(teams, ", ");
  if (solo) return internal::Cat({"teams: ", names, " · as ", login, " · Solo"});
  return internal::Cat({"teams: ", names, " · as ", login, " · since ", clock(since, since_offset)});
}

std::string MembershipsDropped(std::string_view login_given, std::string_view host_given, int64_t dropped,
                               std::string_view was_host_given, std::string_view was_login_given) {
  const std::string login = VisibleControls(login_given);
  const std::string host = VisibleControls(host_given);
  const std::string was_host = VisibleControls(was_host_given);
  const std::string was_login = VisibleControls(was_login_given);
  const std::string memberships = plural(dropped, "membership");
  const std::string_view verb = dropped == 1 ? "is" : "are";
  if (EqualFold(was_host, host)) {
    return internal::Cat({"signed in as ", login, " on ", host, " · the ", memberships,
                " this machine held as ", was_login, " ", verb,
                " not yours; `kesh team status` shows yours"});
  }
  return internal::Cat({"signed in as ", login, " on ", host, " · the ", memberships,
              " this machine held on ", was_host, " ", verb,
              " not here; `kesh team status` shows this service's"});
}

std::string NoSuchTeam(std::string_view want, const std::vector<std::string>& have_given) {
  const std::vector<std::string> have = VisibleWords(have_given);
  if (!have.empty()) {
    return internal::Cat({"this machine is not on a team called ", Quote(want), ". It is on: ",
                Join(have, ", ")});
  }
  return internal::Cat({"this machine is on no team, so there is no ", Quote(want),
              " to act on. `kesh team create <name>` makes one, or join with an invitation"});
}

std::string InstallAppOn(std::string_view remote_given) {
  const std::string remote = VisibleControls(remote_given);
  const std::string_view trimmed = TrimSuffix(remote, "/");
  std::string_view account = remote;
  const size_t last = trimmed.rfind('/');
  if (last != std::string_view::npos) {
    // The element before the last: the owner of owner/name.
    const std::string_view before = trimmed.substr(0, last);
    const size_t start = before.rfind('/');
    account = start == std::string_view::npos ? before : before.substr(start + 1);
  }
  return internal::Cat({"install the Skeld App on ", account, " to add this one"});
}

std::string AccessNote(std::string_view login_given) {
  const std::string login = VisibleControls(login_given);
  return internal::Cat({"GitHub could not be asked whether ", login,
              " still has write access, so their rows are shown as they last arrived"});
}

std::string RowsNotShown(int64_t n, bool unreadable) {
  if (unreadable) return "their summary could not be read on this machine; its rows are not shown";
  if (n == 0) return "";
  if (n == 1) return "1 row not shown: it did not pass this machine's own check";
  return plural(n, "row") + " not shown: they did not pass this machine's own check";
}

std::string PlanCopyRefusedLog(std::string_view team_given, std::string_view plan_given, const Error& err) {
  const std::string team = VisibleControls(team_given);
  const std::string plan = VisibleControls(plan_given);
  return internal::Cat({"the copy of plan ", plan, " for ", team, " was refused: ", err.text()});
}

std::string LocalRefusal(std::string_view name_given, std::string_view detail) {
  const std::string name = VisibleControls(name_given);
  return internal::Cat({"nothing was sent for ", name, " · this machine's own check refused the summary: ",
              detail});
}

std::string MisroutedBoard(std::string_view name_given, std::string_view called_given,
                           std::string_view answered_given) {
  const std::string name = VisibleControls(name_given);
  const std::string called = VisibleControls(called_given);
  const std::string answered = VisibleControls(answered_given);
  return internal::Cat({"nothing was taken from the last check-in for ", name,
              " · this machine asked about ", called, " and the answer named ", answered,
              ", so it was refused rather than adopted"});
}

std::string BoardTooHeavy(std::string_view name_given, std::string_view detail) {
  const std::string name = VisibleControls(name_given);
  return internal::Cat({"nothing was taken from the last check-in for ", name,
                        " · the board the service sent would cost this machine more than any honest board can (",
                        detail, "), so it was refused whole and the last good board kept"});
}

std::string NameNotAdopted(std::string_view held_given, std::string_view told_given, std::string_view why) {
  const std::string held = VisibleControls(held_given);
  // Cut first: the name came from a peer, and may be of any length.
  return internal::Cat({"the service now names ", held, " ", Quote(OutsideText(told_given, 120)),
                        ", which this machine does not take up: the name ", why,
                        ". It keeps the name ", held, " until the service gives one it can show"});
}

std::string Unreachable(std::string_view host_given, const Error& detail) {
  const std::string host = VisibleControls(host_given);
  return internal::Cat({"the team service at ", host, " could not be reached: ", detail.text(),
              ". Nothing was sent. Your own pages are unaffected"});
}

std::string LoginAsking() {
  return internal::Cat({platform::kWords.this_machine, " is asking ", kGitHubWebHost, " for a code"});
}

std::string LoginTypeCode(std::string_view page_given) {
  const std::string page = VisibleControls(page_given);
  return internal::Cat({"type this code at ", page, " — ", platform::kWords.this_machine,
                        " is waiting for ", kGitHubWebHost});
}

std::string LoginExpired() {
  return "the code expired before it was used. Run `kesh login` again for a new one";
}

std::string LoginStopped() {
  return internal::Cat({"the sign-in stopped before ", kGitHubWebHost, " answered; nothing changed"});
}

std::string LoginCancelled() {
  return internal::Cat(
      {"the sign-in was cancelled on ", platform::kWords.this_machine, "; nothing changed"});
}

std::string LoginSignedIn(std::string_view login_given) {
  const std::string login = VisibleControls(login_given);
  return internal::Cat(
      {"signed in as ", login, " · ", platform::kWords.this_machine, " now holds a key for you"});
}

Error NoKey(std::string_view verb) {
  return MakeRefusal(internal::Cat({"this machine is not signed in, and ", verb,
                          " needs a key. Run `kesh login` — it shows a code, you type it into ",
                          kGitHubWebHost, ", and this machine holds a key for you afterwards"}));
}

}  // namespace kesh::team
