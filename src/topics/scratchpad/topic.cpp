/*
 * Turns finished scratchpad pages into the records the app reads and decides whether a new set of
 * them replaces the held topic. One set of templates serves borrowed and consumed pages: the
 * constness of the page passes down to its members, and take copies or moves accordingly. Each
 * projected repository is encoded to JSON with its check time cut to the minute, and these texts
 * joined in repository order form the minute key. Publication sorts, joins and compares keys, and
 * advances the generation only when it replaces the topic. The functions ending in Locked change
 * the held state and take no lock themselves.
 */
#include "topics/scratchpad/topic.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_record.h"

namespace kesh::topics::scratchpad {
namespace {

constexpr std::string_view kOlderNote = "older than 3 days";

std::string olderNote(bool older) { return older ? std::string(kOlderNote) : std::string{}; }

// A member of a page the projection consumes is moved out; of one it
// borrows (const), copied.
template <class T>
decltype(auto) take(T& member) {
  // T is deduced as const when the member belongs to a const page, so the choice is made at
  // compile time for each caller. In the moving case the member must not be read again, so any
  // text built from it has to be built first.
  if constexpr (std::is_const_v<T>) {
    return static_cast<const T&>(member);
  } else {
    return std::move(member);
  }
}

template <class S>
wire::ScratchpadSource sourceWire(S& s) {
  return {.kind = take(s.Kind), .label = take(s.Label), .session = take(s.Session),
          .tool_use_id = take(s.ToolUseID), .task = take(s.Task), .pr = take(s.PR), .url = take(s.URL)};
}

template <class C>
wire::ScratchpadCheck checkWire(C& c) {
  return {.text = take(c.Text), .at = c.At, .failed = c.Failed};
}

template <class R>
std::optional<wire::ScratchpadRepeats> repeatsWire(R& r) {
  if (!r) return std::nullopt;
  return wire::ScratchpadRepeats{.times = r->Times, .since = r->Since, .line = take(r->Line)};
}

template <class J>
std::optional<wire::ScratchpadJudged> judgedWire(J& j) {
  if (!j) return std::nullopt;
  return wire::ScratchpadJudged{.by = "model", .model = take(j->Model), .confidence = j->Confidence, .at = j->At};
}

template <class P>
std::optional<wire::ScratchpadPinWords> pinWire(P& p) {
  if (!p) return std::nullopt;
  // The line is put together before By and Ends are moved out below. By "you" with Ends "until
  // Friday" gives "you · until Friday"; with no Ends it is "you", and with no By it is just the
  // Ends text.
  std::string line = p->By;
  if (!p->Ends.empty()) line = p->By.empty() ? p->Ends : p->By + " · " + p->Ends;
  return wire::ScratchpadPinWords{
      .by = take(p->By), .words = take(p->Words), .ends = take(p->Ends), .line = std::move(line)};
}

template <class E>
wire::ScratchpadWaiting waitingWire(E& e) {
  // Unlike itemWire this sets no group, so a waiting entry's Group key is neither sent nor given a
  // number.
  return {.id = take(e.ID),
          .source = sourceWire(e.Source),
          .words = take(e.Words),
          .first_seen = e.FirstSeen,
          .new_ = e.New,
          .older_than_window = e.OlderThanWindow,
          .older_note = olderNote(e.OlderThanWindow),
          .check = checkWire(e.Check),
          .repeats = repeatsWire(e.Repeats),
          .may_be_kept_by = take(e.MayBeKeptBy),
          .actions = take(e.Actions)};
}

template <class K>
wire::ScratchpadKept keptWire(K& k) {
  // Built before the return statement, which moves Headline and KeptBy out. An entry's own Line
  // wins; otherwise "Ship it" kept by "agt_rev" reads "Ship it · kept by agt_rev".
  std::string line = k.Line.empty() ? k.Headline + " · kept by " + k.KeptBy : std::string(take(k.Line));
  return {.id = take(k.ID), .headline = take(k.Headline), .kept_by = take(k.KeptBy), .line = std::move(line),
          .judged = judgedWire(k.Judged), .at = k.At};
}

// Group keys numbered per page in the order they are met: each section's
// items, then the dismissed entries.
class groupNumbers {
 public:
  // Returns 0 for an entry without a group and otherwise a number from 1 up. The size is read
  // before the insertion, and emplace leaves a known key's number alone, so the keys b, a, b give
  // 1, 2, 1.
  int64_t of(const std::string& key) {
    if (key.empty()) return 0;
    auto [it, added] = numbers_.emplace(key, static_cast<int64_t>(numbers_.size()) + 1);
    return it->second;
  }

 private:
  std::map<std::string, int64_t> numbers_;
};

// The section's kind stands in when the entry has none of its own. sectionKind is only a view, so
// the text behind it must outlive the call and must not be one of the members moved out here.
template <class E>
wire::ScratchpadItem itemWire(E& e, std::string_view sectionKind, int64_t group) {
  return {.id = take(e.ID),
          .kind = e.Kind.empty() ? std::string(sectionKind) : std::string(take(e.Kind)),
          .headline = take(e.Headline),
          .words = take(e.Words),
          .said_by = take(e.SaidBy),
          .source = sourceWire(e.Source),
          .check = checkWire(e.Check),
          .first_seen = e.FirstSeen,
          .new_ = e.New,
          .older_than_window = e.OlderThanWindow,
          .older_note = olderNote(e.OlderThanWindow),
          .repeats = repeatsWire(e.Repeats),
          .group = group,
          .may_be_kept_by = take(e.MayBeKeptBy),
          .judged = judgedWire(e.Judged),
          .actions = take(e.Actions),
          .pin = pinWire(e.Pin),
          .above_fold = e.aboveFold,
          .worth = !e.notNeeded};
}

// The projection of a borrowed page (P const) copies; of a page being
// consumed, moves its texts and lists out.
template <class P>
wire::ScratchpadRepository projectPage(P& p) {
  wire::ScratchpadRepository r;
  r.repository_id = take(p.RepositoryID);
  r.short_name = take(p.ShortName);
  r.lead = take(p.Lead);
  r.lead_new = p.LeadNew;
  r.support = take(p.Support);
  r.support_plain = take(p.SupportPlain);
  r.checked_at = p.CheckedAt;
  r.stale = p.Stale;
  r.stale_because = take(p.StaleBecause);
  r.unseen = p.Unseen;
  r.notice = take(p.Notice);
  r.empty = take(p.Empty);
  // Has to follow the assignment of Empty above: the sentence about missing sessions replaces
  // whatever Empty said.
  if (!p.NotOnThisMac.empty()) {
    r.not_on_this_mac = true;
    r.empty = take(p.NotOnThisMac);
  }
  r.codex_only = p.CodexOnly;
  r.codex_note = take(p.CodexNote);
  r.no_release = p.NoRelease;
  r.notes = take(p.Notes);
  r.dismissed_note = take(p.DismissedNote);
  r.actions = take(p.Actions);
  r.judge_note = take(p.JudgeNote);
  r.fold = {.shown = p.Fold.Shown, .more = p.Fold.More, .more_note = take(p.Fold.MoreNote),
            .not_needed_note = take(p.Fold.NotNeededNote)};
  r.kept_fold = {.shown = p.KeptFold.Shown, .more = p.KeptFold.More, .note = take(p.KeptFold.Note),
                 .more_note = take(p.KeptFold.MoreNote)};
  // One numbering for the whole page, so a dismissed entry shares its number with the items of the
  // same group in any section.
  groupNumbers groups;
  r.sections.reserve(p.Sections.size());
  for (auto& sec : p.Sections) {
    wire::ScratchpadSection out{.kind = take(sec.Kind), .title = take(sec.Title),
                                .waiting_note = take(sec.WaitingNote), .more = sec.More};
    out.items.reserve(sec.Items.size());
    for (auto& e : sec.Items) {
      // Entries marked notNeeded are still sent, with worth false, but are left out of the count:
      // three items with one notNeeded count as 2.
      if (!e.notNeeded) ++out.count;
      const int64_t group = groups.of(e.Group);
      // Passes out.kind and not sec.Kind, which has already been moved from when the page is being
      // consumed.
      out.items.push_back(itemWire(e, out.kind, group));
    }
    out.waiting_count = static_cast<int64_t>(sec.Waiting.size());
    // Every waiting entry is sent; this is how many lie beyond the first three. Five waiting give
    // 2, and three or fewer give 0.
    out.waiting_more = std::max<int64_t>(0, out.waiting_count - 3);
    out.waiting.reserve(sec.Waiting.size());
    for (auto& e : sec.Waiting) out.waiting.push_back(waitingWire(e));
    for (auto& l : sec.Left) out.left.push_back({.line = take(l.Line), .at = l.At});
    r.sections.push_back(std::move(out));
  }
  for (auto& e : p.Dismissed) {
    const int64_t group = groups.of(e.Group);
    // itemWire does not take e.section, so the view of it stays valid while the rest of the entry
    // is moved out.
    r.dismissed.push_back(itemWire(e, e.section, group));
  }
  for (auto& k : p.KeptThisWeek) r.kept_this_week.push_back(keptWire(k));
  for (auto& t : p.Totals) r.totals.push_back({.text = take(t.Text), .check = take(t.Check)});
  return r;
}

}  // namespace

// The entry is const, so its texts are copied. The caller supplies the number, and e.Group is not
// looked at.
wire::ScratchpadItem scratchItemWire(const scratchpadEntry& e, std::string_view sectionKind, int64_t group) {
  return itemWire(e, sectionKind, group);
}

wire::ScratchpadRepository projectScratchpad(const scratchpadPage& p) { return projectPage(p); }

// A named rvalue reference is an lvalue, so P is deduced as a non-const page, and that is what
// makes take move. The overload above deduces a const P and copies.
wire::ScratchpadRepository projectScratchpad(scratchpadPage&& p) { return projectPage(p); }

wire::Scratchpad scratchpadTopic(const std::vector<scratchpadPage>& pages) {
  wire::Scratchpad t = emptyScratchpad();
  t.repositories.reserve(pages.size());
  for (const scratchpadPage& p : pages) t.repositories.push_back(projectScratchpad(p));
  return t;
}

wire::Scratchpad scratchpadTopic(std::vector<scratchpadPage>&& pages) {
  wire::Scratchpad t = emptyScratchpad();
  t.repositories.reserve(pages.size());
  // The std::move picks the consuming overload; without it each page would bind to the const one
  // and be copied.
  for (scratchpadPage& p : pages) t.repositories.push_back(projectScratchpad(std::move(p)));
  return t;
}


namespace {

// One repository's share of the minute key: its JSON with checked_at
// truncated, written from the record itself (the time is set aside and put
// back), so nothing is copied.
Result<std::string> repoMinuteKey(wire::ScratchpadRepository& r) {
  // The record changes while it is encoded, so it must belong to the caller alone. The time is put
  // back before the result is tested, so a failed encoding also leaves the record as it was.
  const Time checked = r.checked_at;
  r.checked_at = Truncate(checked, kMinute);
  std::string out;
  Status encoded = json::EncodeTo(out, r);
  r.checked_at = checked;
  if (!encoded) return Fail(std::move(encoded).error());
  return out;
}

// The key of a topic from its repositories' keys, in their order. Compact
// JSON holds no raw line break, so the joined key is as unambiguous as the
// parts.
std::string joinMinuteKey(int64_t schema, const std::vector<const std::string*>& parts) {
  // Two repositories give "schema 1", a line break, the first JSON, a line break and the second.
  // No repository gives just "schema 1", which is not empty and so cannot be mistaken for a
  // missing key.
  std::string out = "schema " + std::to_string(schema);
  size_t size = out.size();
  for (const std::string* p : parts) size += p->size() + 1;
  out.reserve(size);
  for (const std::string* p : parts) {
    out.push_back('\n');
    out.append(*p);
  }
  return out;
}

}  // namespace

// Keys the repositories in the order given, without sorting, so the result matches a held key only
// for a topic in published order. The first repository that cannot be encoded fails the whole key.
Result<std::string> scratchpadMinuteKey(const wire::Scratchpad& t) {
  std::vector<std::string> keys;
  keys.reserve(t.repositories.size());
  for (const wire::ScratchpadRepository& r : t.repositories) {
    // The topic is const and repoMinuteKey writes to its record, so it works on a copy.
    wire::ScratchpadRepository copy = r;
    KESH_ASSIGN_OR_RETURN(std::string k, repoMinuteKey(copy));
    keys.push_back(std::move(k));
  }
  std::vector<const std::string*> parts;
  parts.reserve(keys.size());
  for (const std::string& k : keys) parts.push_back(&k);
  return joinMinuteKey(t.schema, parts);
}

scratchpadKeyed keyScratchpadRepo(wire::ScratchpadRepository r) {
  scratchpadKeyed out;
  // The key is made while r is still whole; only then is r moved into the result. A failed key
  // still hands the repository on, with keyed left false.
  Result<std::string> key = repoMinuteKey(r);
  out.repo = std::move(r);
  if (key) {
    out.key = std::move(*key);
    out.keyed = true;
  }
  return out;
}

wire::Scratchpad emptyScratchpad() {
  wire::Scratchpad t;
  t.schema = 1;
  return t;
}

bool publishScratchKeyedLocked(scratchpadHeld& last, std::vector<scratchpadKeyed> repos) {
  // Sorting comes before the keys are joined, so the same repositories handed over as b, a or as
  // a, b make the same key.
  std::ranges::stable_sort(repos, {}, [](const scratchpadKeyed& k) -> const std::string& {
    return k.repo.repository_id;
  });
  wire::Scratchpad next = emptyScratchpad();
  std::optional<std::string> key;
  // One unkeyed repository leaves the whole set without a key. An empty list passes this test and
  // gets the key "schema 1".
  if (std::ranges::all_of(repos, &scratchpadKeyed::keyed)) {
    std::vector<const std::string*> parts;
    parts.reserve(repos.size());
    for (const scratchpadKeyed& k : repos) parts.push_back(&k.key);
    key = joinMinuteKey(next.schema, parts);
  }
  // An empty held key never counts as a match, so the set after an unkeyed one is published too.
  // On a match nothing in last changes: the held topic keeps its earlier check times and its
  // generation.
  if (key && last.topic && !last.minuteKey.empty() && *key == last.minuteKey) return false;
  next.repositories.reserve(repos.size());
  for (scratchpadKeyed& k : repos) next.repositories.push_back(std::move(k.repo));
  // Counted only once the set is sure to be published, so held-back sets leave no gaps and the
  // first topic gets 1.
  next.Gen = ++last.scratchGen;
  last.minuteKey = key ? std::move(*key) : std::string{};
  // A new object replaces the old one, so a reader still holding the earlier pointer keeps an
  // unchanged topic.
  last.topic = std::make_shared<const wire::Scratchpad>(std::move(next));
  return true;
}

// Encodes every repository while the caller holds its lock; the keyed form lets that work be done
// beforehand.
bool publishScratchLocked(scratchpadHeld& last, std::vector<wire::ScratchpadRepository> repos) {
  std::vector<scratchpadKeyed> keyed;
  keyed.reserve(repos.size());
  for (wire::ScratchpadRepository& r : repos) keyed.push_back(keyScratchpadRepo(std::move(r)));
  return publishScratchKeyedLocked(last, std::move(keyed));
}

std::shared_ptr<const wire::Scratchpad> scratchpadCachedLocked(scratchpadHeld& last) {
  // The server sends no generation not above the last it sent, so even the
  // list of no repository goes out as a generation of its own.
  if (!last.topic) publishScratchLocked(last, {});
  // Never null: with no topic held, publishing cannot be held back.
  return last.topic;
}

}  // namespace kesh::topics::scratchpad
