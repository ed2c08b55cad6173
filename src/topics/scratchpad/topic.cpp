#include "topics/scratchpad/topic.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"

namespace kesh::topics::scratchpad {
namespace {

constexpr std::string_view kOlderNote = "older than 3 days";

std::string olderNote(bool older) { return older ? std::string(kOlderNote) : std::string{}; }

wire::ScratchpadSource sourceWire(const scratchpadSource& s) {
  return {.kind = s.Kind, .label = s.Label, .session = s.Session, .tool_use_id = s.ToolUseID,
          .task = s.Task, .pr = s.PR, .url = s.URL};
}

wire::ScratchpadCheck checkWire(const scratchpadCheck& c) {
  return {.text = c.Text, .at = c.At, .failed = c.Failed};
}

std::optional<wire::ScratchpadRepeats> repeatsWire(const std::optional<scratchpadRepeats>& r) {
  if (!r) return std::nullopt;
  return wire::ScratchpadRepeats{.times = r->Times, .since = r->Since, .line = r->Line};
}

std::optional<wire::ScratchpadJudged> judgedWire(const std::optional<scratchJudged>& j) {
  if (!j) return std::nullopt;
  return wire::ScratchpadJudged{.by = "model", .model = j->Model, .confidence = j->Confidence, .at = j->At};
}

std::optional<wire::ScratchpadPinWords> pinWire(const std::optional<scratchpadPin>& p) {
  if (!p) return std::nullopt;
  std::string line = p->By;
  if (!p->Ends.empty()) line = p->By.empty() ? p->Ends : p->By + " · " + p->Ends;
  return wire::ScratchpadPinWords{.by = p->By, .words = p->Words, .ends = p->Ends, .line = std::move(line)};
}

wire::ScratchpadWaiting waitingWire(const scratchpadEntry& e) {
  return {.id = e.ID,
          .source = sourceWire(e.Source),
          .words = e.Words,
          .first_seen = e.FirstSeen,
          .new_ = e.New,
          .older_than_window = e.OlderThanWindow,
          .older_note = olderNote(e.OlderThanWindow),
          .check = checkWire(e.Check),
          .repeats = repeatsWire(e.Repeats),
          .may_be_kept_by = e.MayBeKeptBy,
          .actions = e.Actions};
}

wire::ScratchpadKept keptWire(const scratchpadKept& k) {
  std::string line = k.Line.empty() ? k.Headline + " · kept by " + k.KeptBy : k.Line;
  return {.id = k.ID, .headline = k.Headline, .kept_by = k.KeptBy, .line = std::move(line),
          .judged = judgedWire(k.Judged), .at = k.At};
}

// Group keys numbered per page in the order they are met: each section's
// items, then the dismissed entries.
class groupNumbers {
 public:
  int64_t of(const std::string& key) {
    if (key.empty()) return 0;
    auto [it, added] = numbers_.emplace(key, static_cast<int64_t>(numbers_.size()) + 1);
    return it->second;
  }

 private:
  std::map<std::string, int64_t> numbers_;
};

}  // namespace

wire::ScratchpadItem scratchItemWire(const scratchpadEntry& e, std::string_view sectionKind, int64_t group) {
  return {.id = e.ID,
          .kind = e.Kind.empty() ? std::string(sectionKind) : e.Kind,
          .headline = e.Headline,
          .words = e.Words,
          .said_by = e.SaidBy,
          .source = sourceWire(e.Source),
          .check = checkWire(e.Check),
          .first_seen = e.FirstSeen,
          .new_ = e.New,
          .older_than_window = e.OlderThanWindow,
          .older_note = olderNote(e.OlderThanWindow),
          .repeats = repeatsWire(e.Repeats),
          .group = group,
          .may_be_kept_by = e.MayBeKeptBy,
          .judged = judgedWire(e.Judged),
          .actions = e.Actions,
          .pin = pinWire(e.Pin),
          .above_fold = e.aboveFold,
          .worth = !e.notNeeded};
}

wire::ScratchpadRepository projectScratchpad(const scratchpadPage& p) {
  wire::ScratchpadRepository r;
  r.repository_id = p.RepositoryID;
  r.short_name = p.ShortName;
  r.lead = p.Lead;
  r.lead_new = p.LeadNew;
  r.support = p.Support;
  r.support_plain = p.SupportPlain;
  r.checked_at = p.CheckedAt;
  r.stale = p.Stale;
  r.stale_because = p.StaleBecause;
  r.unseen = p.Unseen;
  r.notice = p.Notice;
  r.empty = p.Empty;
  if (!p.NotOnThisMac.empty()) {
    r.not_on_this_mac = true;
    r.empty = p.NotOnThisMac;
  }
  r.codex_only = p.CodexOnly;
  r.codex_note = p.CodexNote;
  r.no_release = p.NoRelease;
  r.notes = p.Notes;
  r.dismissed_note = p.DismissedNote;
  r.actions = p.Actions;
  r.judge_note = p.JudgeNote;
  r.fold = {.shown = p.Fold.Shown, .more = p.Fold.More, .more_note = p.Fold.MoreNote,
            .not_needed_note = p.Fold.NotNeededNote};
  r.kept_fold = {.shown = p.KeptFold.Shown, .more = p.KeptFold.More, .note = p.KeptFold.Note,
                 .more_note = p.KeptFold.MoreNote};
  groupNumbers groups;
  for (const scratchpadSection& sec : p.Sections) {
    wire::ScratchpadSection out{.kind = sec.Kind, .title = sec.Title, .waiting_note = sec.WaitingNote,
                                .more = sec.More};
    for (const scratchpadEntry& e : sec.Items) {
      if (!e.notNeeded) ++out.count;
      out.items.push_back(scratchItemWire(e, sec.Kind, groups.of(e.Group)));
    }
    out.waiting_count = static_cast<int64_t>(sec.Waiting.size());
    out.waiting_more = std::max<int64_t>(0, out.waiting_count - 3);
    for (const scratchpadEntry& e : sec.Waiting) out.waiting.push_back(waitingWire(e));
    for (const scratchpadLeft& l : sec.Left) out.left.push_back({.line = l.Line, .at = l.At});
    r.sections.push_back(std::move(out));
  }
  for (const scratchpadEntry& e : p.Dismissed) r.dismissed.push_back(scratchItemWire(e, e.section, groups.of(e.Group)));
  for (const scratchpadKept& k : p.KeptThisWeek) r.kept_this_week.push_back(keptWire(k));
  for (const scratchpadTotal& t : p.Totals) r.totals.push_back({.text = t.Text, .check = t.Check});
  return r;
}

wire::Scratchpad scratchpadTopic(const std::vector<scratchpadPage>& pages) {
  wire::Scratchpad t = emptyScratchpad();
  t.repositories.reserve(pages.size());
  for (const scratchpadPage& p : pages) t.repositories.push_back(projectScratchpad(p));
  return t;
}


Result<std::string> scratchpadMinuteKey(const wire::Scratchpad& t) {
  wire::Scratchpad copy = t;
  copy.Gen = 0;
  for (wire::ScratchpadRepository& r : copy.repositories) r.checked_at = Truncate(r.checked_at, kMinute);
  std::string out;
  KESH_TRY(json::EncodeTo(out, copy));
  return out;
}

wire::Scratchpad emptyScratchpad() {
  wire::Scratchpad t;
  t.schema = 1;
  return t;
}

bool publishScratchLocked(scratchpadHeld& last, std::vector<wire::ScratchpadRepository> repos) {
  std::ranges::stable_sort(repos, {}, &wire::ScratchpadRepository::repository_id);
  wire::Scratchpad next = emptyScratchpad();
  next.repositories = std::move(repos);
  Result<std::string> key = scratchpadMinuteKey(next);
  if (key && last.topic && !last.minuteKey.empty() && *key == last.minuteKey) return false;
  next.Gen = ++last.scratchGen;
  last.minuteKey = key ? std::move(*key) : std::string{};
  last.topic = std::make_shared<const wire::Scratchpad>(std::move(next));
  return true;
}

std::shared_ptr<const wire::Scratchpad> scratchpadCachedLocked(scratchpadHeld& last) {
  // The server sends no generation not above the last it sent, so even the
  // list of no repository goes out as a generation of its own.
  if (!last.topic) publishScratchLocked(last, {});
  return last.topic;
}

}  // namespace kesh::topics::scratchpad
