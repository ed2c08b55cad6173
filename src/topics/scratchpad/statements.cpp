/*
 * Adds two kinds of waiting entry to a scratchpad build: owner statements that call off a task,
 * and items under watched headings in pull requests. Both loops give a candidate an ID, ask
 * inWindowOrListed whether it may show, and fill an entry. A statement is then appended unless
 * dedupeWithdrawal takes it. A pull request item is first offered to ownFilingTask and, if its
 * state is known, to keepPromise, and is appended here only when neither takes it.
 */
#include "topics/scratchpad/statements.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "forge/pr_sections.h"
#include "topics/scratchpad/answers.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/wording.h"
#include "topics/scratchpad/words.h"

namespace kesh::topics::scratchpad {

std::string scratchStatementLabel(std::string_view agent, std::string_view day) {
  // An agent that is empty or only spaces is worded as "an assistant".
  std::string name(TrimSpace(agent));
  if (name.empty()) name = "an assistant";
  return "You wrote this to " + name + std::string(kScratchDot) + std::string(day);
}

std::vector<std::string> scratchPRSiblings(const std::vector<std::string>& items, std::string_view item) {
  std::vector<std::string> out;
  for (const std::string& other : items) {
    if (out.size() >= kScratchPRSiblings) break;
    // Compared by text, so a repeat of the item itself is left out too. The others keep their
    // order, up to the limit.
    if (other != item) out.push_back(other);
  }
  return out;
}

// With no phrases configured, no heading is watched.
bool scratchWatchedHeading(std::string_view heading, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [heading](const std::string& p) { return kesh::outputs::HeadingMatches(heading, p); });
}

void scratchBuild::statements() {
  for (const registry::OwnerStatementRow& s : in.Statements) {
    // Both a task and a calling-off phrase, or the words withdraw nothing.
    if (scratchTaskIDsIn(s.Words).empty()) continue;
    if (!looseMatch(looseTokens(s.Words), looseCallingOffPhrases())) continue;
    scratchPlacement place = placeWordCandidate({"withdrawal"}, s.Words, nullptr, s.At);
    if (!place.ok) continue;

    const std::string id = "said:" + s.SessionID + "/" + s.UUID;
    std::string withdraws;
    // The task is taken from the text of the placed check, not from the statement, and the first
    // ID wins. It stays empty when that text names none.
    if (std::vector<std::string> ids = scratchTaskIDsIn(place.check.Text); !ids.empty()) {
      withdraws = std::move(ids.front());
    }
    const std::vector<std::string> called = strictCallOffs({s.Words});
    const bool calledOff = std::find(called.begin(), called.end(), withdraws) != called.end();
    // Either route counts for the window, but only the strict result is stored in e.calledOff.
    // Without a task ID neither counts.
    const bool windowCalledOff = !withdraws.empty() && (calledOff || ruleTwo(id, withdraws));
    // A withdrawal stands for as long as its task stays open, however old.
    const bool stays = place.section == "still_open";
    const inView view = inWindowOrListed(id, s.At, place.section, windowCalledOff, stays);
    if (!view.ok) continue;

    scratchpadEntry e;
    e.ID = id;
    e.State = std::string(kScratchStateWaiting);
    e.SaidBy = "you";
    e.Source.Kind = "statement";
    e.Hints = {"withdrawal"};
    e.Words = scratchClip(s.Words, 280);
    e.Source.Label = scratchStatementLabel(s.Agent, day(s.At));
    e.Source.Session = s.SessionID;
    // The check and section are moved out only now, after their text was used for the task ID and
    // the window test.
    e.Check = std::move(place.check);
    e.OlderThanWindow = view.older;
    e.CheckVersion = std::move(place.cv);
    e.section = std::move(place.section);
    e.at = s.At;
    e.withdraws = std::move(withdraws);
    e.calledOff = calledOff;
    sayOn(e, s.SessionID, s.At, s.Agent);
    // Runs on the finished entry; true means this withdrawal is not to be added again.
    if (dedupeWithdrawal(entries, withdrawn, e)) continue;
    entries.push_back(std::move(e));
  }
}

void scratchBuild::prSections() {
  for (const scratchPR& pr : in.PRs) {
    if (pr.State != "merged" && pr.State != "open" && pr.State != "unknown") continue;
    // A pull request with no change time is dated by when it was last checked.
    const Time at = IsZero(pr.ChangedAt) ? pr.CheckedAt : pr.ChangedAt;
    for (const kesh::outputs::PRSection& sec : pr.Sections) {
      if (!scratchWatchedHeading(sec.Heading, in.Headings)) continue;
      for (const std::string& item : sec.Items) {
        // The hash covers heading and item, so rewording an item gives it a new ID, and the same
        // text under two headings gives two entries.
        const std::string id = "pr:" + pr.URL + ":" + scratchHash({sec.Heading, item});
        const inView view = inWindowOrListed(id, at, "promise", false, false);
        if (!view.ok) continue;

        scratchpadEntry e;
        e.ID = id;
        e.State = std::string(kScratchStateWaiting);
        e.Source.Kind = "pr_section";
        e.Check.Text = "No task filed after it, and no task mentions it.";
        e.section = "promise";
        e.Hints = {"promise"};
        e.Words = scratchClip(item, 280);
        e.SaidBy = "pull request #" + pr.Number;
        e.Source.Label = prLabel(pr, sec.Heading);
        e.Source.PR = "#" + pr.Number;
        e.Source.URL = pr.URL;
        e.OlderThanWindow = view.older;
        e.Group = "pr:" + pr.Number + ":" + sec.Heading;
        e.CheckVersion = scratchHash({"pr", sec.Heading, item});
        e.at = at;
        e.saidOn = {.Ref = "#" + pr.Number,
                    .Title = pr.Title,
                    .ListedUnder = sec.Heading,
                    .State = scratchPRState(pr.State),
                    .Siblings = scratchPRSiblings(sec.Items, item)};

        // Own filing first; an unread state is never kept by a scan.
        if (const kesh::work::ScratchpadTask* t = ownFilingTask(item, pr)) {
          // The task found takes over the item, so the entry is not appended here.
          keepOwnFiling(e, t->ID, at);
          continue;
        }
        if (pr.State == "unknown") {
          // The default check text would claim a result, so it is replaced by a failed check with
          // the time of the last one.
          e.Check = {.Text = "not checked since " + clock(pr.CheckedAt), .At = pr.CheckedAt, .Failed = true};
          entries.push_back(std::move(e));
          continue;
        }
        if (keepPromise(e, item, "", "", at)) continue;
        entries.push_back(std::move(e));
      }
    }
  }
}

}  // namespace kesh::topics::scratchpad
