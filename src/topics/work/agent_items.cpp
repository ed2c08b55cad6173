/*
 * Fills the inbox lists of agent rows in place. One pass gathers the open questions, waiting
 * sessions and fold suggestions into lookup maps once, then walks the rows; a second, separate
 * pass files outputs in review, one row at a time. Both first drop the kinds they own, pick an
 * entry index and hand it to placeItem, which counts the item and appends it. As they own
 * different kinds, either may run first. attachAgentTiers comes last, because it reads the counts
 * they leave and sorts the finished lists.
 */
#include "topics/work/agent_items.h"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "engine/owner_grade.h"
#include "places/rows.h"
#include "topics/work/internal/move_into_order.h"
#include "work/core/repository.h"

namespace kesh::topics::work {
namespace {

// These words are written into items and compared when items are removed and ranked. A new kind
// must also join waitingKinds or reviewKinds, or its old items would pile up with each build, and
// kindRank, or it sorts last.
constexpr std::string_view kQuestionKind = "question";
constexpr std::string_view kBlockedKind = "blocked";
constexpr std::string_view kFoldKind = "fold";
constexpr std::string_view kReviewKind = "review";

// The view points into the entry; it is empty when the entry has no repository.
std::string_view entryRepository(const wire::AgentRepository& entry) {
  return entry.repository ? std::string_view(entry.repository->id) : std::string_view();
}

// The id of the repository that holds the row's definition.
std::string_view definitionRepository(const wire::FlowchartRow& row) {
  // A reference that is present but has an empty id does not count; the definition repository is
  // tried next.
  if (row.definition_ref && !row.definition_ref->id.empty()) return row.definition_ref->id;
  return row.definition_repository ? std::string_view(row.definition_repository->id) : std::string_view();
}

// Places an item on entry at: fill writes it where it stays.
template <class Fill>
void placeItem(wire::FlowchartRow& row, int at, std::string_view kind, const Fill& fill,
               std::vector<places::agentItem>& placed) {
  // entryFor gives -1 when no entry qualifies; the item is then dropped without being counted or
  // recorded in placed.
  if (at < 0 || static_cast<size_t>(at) >= row.repositories.size()) return;
  wire::AgentRepository& entry = row.repositories[at];
  // Every kind but review counts as waiting, so the counts match the split between waitingKinds
  // and reviewKinds.
  if (kind == kReviewKind) {
    ++entry.reviews;
  } else {
    ++entry.waiting;
  }
  // The item is built inside the list, so nothing is copied; fill runs at once, which lets the
  // fillers below capture by reference.
  fill(entry.items.emplace_back());
  placed.push_back(places::agentItem{std::string(entryRepository(entry))});
}

bool isOpen(const wire::Question& q) { return !q.answer && !q.lost; }

// Built on first use and shared by later calls; the views point at constants that last as long as
// the program.
const std::vector<std::string_view>& waitingKinds() {
  static const std::vector<std::string_view> kinds = {kQuestionKind, kBlockedKind, kFoldKind};
  return kinds;
}

const std::vector<std::string_view>& reviewKinds() {
  static const std::vector<std::string_view> kinds = {kReviewKind};
  return kinds;
}

// Whether TrimSpace(id) is ASCII, and so lowers byte by byte.
bool asciiTrimmed(std::string_view t) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // pass the test. Empty text passes too.
  return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether id's repository key is key, a key already; an ASCII id (nearly
// every one) is compared without making its key.
bool hasKey(std::string_view key, std::string_view id) {
  // Only id is lowered, so key must already be in lower case: " Remote:X " matches "remote:x". The
  // size test comes first because std::equal reads as many bytes of key as t has.
  const std::string_view t = TrimSpace(id);
  if (!asciiTrimmed(t)) return key == ::kesh::work::RepositoryKey(id);
  return t.size() == key.size() &&
         std::equal(t.begin(), t.end(), key.begin(), [](char a, char b) { return lowerAscii(a) == b; });
}

// Whether two ids have the same repository key, worked out as hasKey does.
bool sameKey(std::string_view a, std::string_view b) {
  const std::string_view ta = TrimSpace(a);
  const std::string_view tb = TrimSpace(b);
  // One non-ASCII id is enough to send both through RepositoryKey, so that like is compared with
  // like.
  if (!asciiTrimmed(ta) || !asciiTrimmed(tb)) return ::kesh::work::RepositoryKey(a) == ::kesh::work::RepositoryKey(b);
  return ta.size() == tb.size() &&
         std::equal(ta.begin(), ta.end(), tb.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The ids of the repositories, the first of each key; blank ones left out.
// An output names a few, so each is compared with those kept so far.
std::vector<std::string> distinctIds(const std::vector<wire::RowRepository>& repos) {
  std::vector<std::string> ids;
  // Comparing with all kept ids grows with the square of the list: at 16 ids it is at most 120
  // comparisons. Longer lists go to DistinctRepositories.
  if (repos.size() > 16) {
    for (const wire::RowRepository& r : places::DistinctRepositories(repos)) ids.push_back(r.id);
    return ids;
  }
  ids.reserve(repos.size());
  for (const wire::RowRepository& r : repos) {
    if (TrimSpace(r.id).empty()) continue;
    // The first spelling is kept as given: "Acme/A" then "acme/a " leaves just "Acme/A".
    if (std::none_of(ids.begin(), ids.end(), [&](const std::string& kept) { return sameKey(kept, r.id); }))
      ids.push_back(r.id);
  }
  return ids;
}

// The item refers to q inside work rather than copying it.
auto questionItem(const std::shared_ptr<const wire::Work>& work, const wire::Question& q) {
  return [&work, &q](wire::AgentInboxItem& item) {
    item.kind = std::string(kQuestionKind);
    // Two questions of one task that both lack an id end up with the same item id; openAsk's key,
    // which adds the text, is what tells them apart while placing.
    item.id = q.id.empty() ? q.task : q.id;
    // The pointer shares ownership of the whole Work but points at q, so q must be an element of
    // that same Work.
    item.question = std::shared_ptr<const wire::Question>(work, &q);
  };
}

auto blockedItem(const wire::Session& s) {
  return [&s](wire::AgentInboxItem& item) {
    item.kind = std::string(kBlockedKind);
    item.id = s.id;
    item.session = s.id;
    item.asked = s.status.evidence.rare->question;
    // itemTime reads this as the blocked item's time when the list is sorted.
    item.since = s.status.since;
  };
}

auto foldItem(const wire::FoldSuggestion& f) {
  return [&f](wire::AgentInboxItem& item) {
    item.kind = std::string(kFoldKind);
    // The number becomes text here, which sorts differently ("10" before "9"), so orderAgentItems
    // compares the ids in fold instead.
    item.id = std::to_string(f.id);
    item.fold = f;
  };
}

// One open question of the board, with its bare key.
struct openAsk {
  const wire::Question* q;
  std::string key;  // its id, else task "|" text
};

// Views into the rows, work and sessions given, which outlive these maps.
template <class V>
using byText = std::unordered_map<std::string_view, V>;

// What the board and the sessions give every row alike.
struct boardFacts {
  // An index into this list also stands for the question's place in line; the maps hold indexes so
  // that sorting them restores that order.
  std::vector<openAsk> open;                   // live ones first
  byText<std::vector<size_t>> bySession;       // session on a row -> indexes into open
  byText<std::vector<size_t>> byAgent;         // trimmed agent id, session on no row
  byText<const wire::Session*> waitingOnOwner;  // by session id
  byText<std::vector<const wire::FoldSuggestion*>> foldsByAgent;
};

// Reads each source once, so a row later needs just lookups. The maps keep views of the rows'
// session ids and pointers into work and sessions, so none of those may be altered while the
// result is in use; placing touches only items and counts.
boardFacts boardFactsOf(const std::vector<wire::FlowchartRow>& rows, const wire::Work* work,
                        const wire::Sessions* sessions) {
  boardFacts f;
  if (sessions != nullptr) {
    for (const wire::Session& s : sessions->sessions) {
      // emplace keeps the first session when two share an id.
      if (engine::ownerState(&s, engine::ownerClock{}) == engine::ownerNeedsYou) f.waitingOnOwner.emplace(s.id, &s);
    }
  }
  // Without a board there are no questions or folds, but the waiting sessions gathered above still
  // count.
  if (work == nullptr) return f;

  // The sessions of all rows must be known before any question is filed, since a question goes by
  // agent only if its session is on no row at all.
  std::unordered_set<std::string_view> members;
  for (const wire::FlowchartRow& row : rows) {
    for (const wire::AgentRepository& entry : row.repositories) members.insert(entry.sessions.begin(), entry.sessions.end());
  }
  // Files a question under its session or its agent, never both, so a row cannot meet one index
  // twice. A question with neither a listed session nor an agent id stays in open but reaches no
  // row.
  auto take = [&](const wire::Question& q) {
    if (!isOpen(q)) return;
    const size_t i = f.open.size();
    f.open.push_back({&q, q.id.empty() ? q.task + "|" + q.question : q.id});
    if (members.contains(q.session)) {
      f.bySession[q.session].push_back(i);
      return;
    }
    const std::string_view agent = TrimSpace(q.agent_id);
    if (!agent.empty()) f.byAgent[agent].push_back(i);
  };
  // Live questions go first to get the lower indexes; when the same question also appears under an
  // agent, the live one is placed and the other skipped.
  for (const wire::Question& q : work->live_questions) take(q);
  for (const wire::WorkAgent& a : work->agents) {
    for (const wire::Question& q : a.questions) take(q);
  }

  if (!work->fold_suggestions.empty()) {
    // The agents of the surviving tasks only: far fewer than all tasks.
    byText<std::string_view> task_agent;
    // Every survivor gets a slot here, empty until an agent is found, so the lookup in the last
    // loop cannot miss.
    for (const wire::FoldSuggestion& s : work->fold_suggestions) task_agent.emplace(s.survivor, std::string_view());
    for (const wire::WorkAgent& a : work->agents) {
      if (a.agent_id.empty()) continue;
      for (const wire::WorkTask& t : a.tasks) {
        auto it = task_agent.find(t.id);
        // If several agents list the task, the last one wins.
        if (it != task_agent.end()) it->second = a.agent_id;
      }
    }
    for (const wire::FoldSuggestion& s : work->fold_suggestions) {
      auto it = task_agent.find(s.survivor);
      // A suggestion whose surviving task has no agent with an id is left out.
      if (!it->second.empty()) f.foldsByAgent[it->second].push_back(&s);
    }
  }
  return f;
}

// A row's repository keys, worked out once for all its items.
struct rowKeys {
  std::string definition;
  // Runs parallel to row.repositories: entries[i] belongs to repositories[i], so the keys are
  // stale once entries are added, removed or reordered.
  std::vector<std::string> entries;  // "" for an entry without a repository
};

rowKeys rowKeysOf(const wire::FlowchartRow& row) {
  rowKeys k;
  k.definition = ::kesh::work::RepositoryKey(definitionRepository(row));
  for (const wire::AgentRepository& entry : row.repositories)
    k.entries.push_back(::kesh::work::RepositoryKey(entryRepository(entry)));
  return k;
}

// With entry keys a, b, c and places {0, 2}, a definition of c gives 2, while b gives 0, because
// entry 1 is not among the places.
int entryFor(const rowKeys& keys, const std::vector<int>& places) {
  if (places.empty()) return -1;
  // Must come before the loop, where an empty definition would match an entry that has no
  // repository.
  if (keys.definition.empty()) return places.front();
  for (int i : places) {
    if (keys.entries[i] == keys.definition) return i;
  }
  return places.front();
}

// For entries with repositories a, none and b, the ids {b} give {2}; the ids {x} match nothing and
// give {0, 2}. The result is empty only when no entry has a repository, and the item is then not
// placed.
std::vector<int> placesOf(const wire::FlowchartRow& row, const rowKeys& keys, const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  wanted.reserve(ids.size());
  for (const std::string& id : ids) wanted.push_back(::kesh::work::RepositoryKey(id));
  std::vector<int> all;
  std::vector<int> named;
  for (size_t i = 0; i < row.repositories.size(); ++i) {
    if (entryRepository(row.repositories[i]).empty()) continue;
    all.push_back(static_cast<int>(i));
    // An entry with an empty key is never taken as named, even if a blank id put an empty key into
    // wanted.
    if (!keys.entries[i].empty() && std::find(wanted.begin(), wanted.end(), keys.entries[i]) != wanted.end())
      named.push_back(static_cast<int>(i));
  }
  return named.empty() ? all : named;
}

std::vector<std::string> questionRepositories(const wire::Question& q) {
  std::vector<std::string> ids;
  ids.reserve(q.repositories.size());
  for (const wire::RowRepository& r : q.repositories) ids.push_back(r.id);
  return ids;
}

// The sessions of one row: every (session, entry) listing sorted by session,
// the listings of a session in the order listed; and the sessions in the
// order first seen. One is kept for all the rows of a build, so its lists
// are made once rather than per row.
class rowSessions {
 public:
  // If entry 0 lists s2, s1 and entry 1 lists s2, the sorted listings are s1 (entry 0), s2 (entry
  // 0), s2 (entry 1). Their heads were seen at 1 and 0, so the order is s2, s1. The row's session
  // strings must outlive the use of the result, as views of them are kept.
  void Of(const wire::FlowchartRow& row) {
    listed_.clear();
    order_.clear();
    for (size_t i = 0; i < row.repositories.size(); ++i) {
      for (const std::string& s : row.repositories[i].sessions)
        listed_.push_back({s, static_cast<int>(i), listed_.size()});
    }
    // Stability keeps a session's listings in entry order, which EntryFor relies on when it falls
    // back to the first.
    std::stable_sort(listed_.begin(), listed_.end(),
                     [](const listing& a, const listing& b) { return a.session < b.session; });
    // The first listing of each session is where it was first seen.
    heads_.clear();
    for (size_t i = 0; i < listed_.size(); ++i) {
      if (i == 0 || listed_[i].session != listed_[i - 1].session) heads_.push_back({listed_[i].seen, listed_[i].session});
    }
    // Seen positions are all different, so the pairs sort by position alone.
    std::sort(heads_.begin(), heads_.end());
    for (const auto& [seen, session] : heads_) order_.push_back(session);
  }

  const std::vector<std::string_view>& Order() const { return order_; }
  bool Lists(std::string_view session) const { return !Listings(session).empty(); }

  // entryFor over the entries listing session; -1 when none does.
  int EntryFor(const rowKeys& keys, std::string_view session) const {
    // Makes the same choice as entryFor, but straight from the listings, without building a list
    // of places.
    const std::span<const listing> at = Listings(session);
    if (at.empty()) return -1;
    if (!keys.definition.empty()) {
      for (const listing& l : at) {
        if (keys.entries[l.entry] == keys.definition) return l.entry;
      }
    }
    return at.front().entry;
  }

 private:
  struct listing {
    std::string_view session;
    int entry;
    // Position among all the row's listings before sorting.
    size_t seen;
  };

  std::span<const listing> Listings(std::string_view session) const {
    // The binary search depends on the sort done in Of. An unknown session gives an empty span; a
    // span is valid until the next Of.
    auto first = std::lower_bound(listed_.begin(), listed_.end(), session,
                                  [](const listing& l, std::string_view s) { return l.session < s; });
    auto last = first;
    while (last != listed_.end() && last->session == session) ++last;
    return {first, last};
  }

  std::vector<listing> listed_;
  std::vector<std::pair<size_t, std::string_view>> heads_;
  std::vector<std::string_view> order_;
};

// What placing one row needs, kept for all the rows of a build.
struct rowScratch {
  // Each member is reset at the start of a row, so one row's keys and sessions never affect the
  // next; just the storage is reused.
  rowSessions mine;
  std::vector<size_t> candidates;
  std::unordered_set<std::string> placed_keys;
  std::unordered_set<std::string_view> asked;
};

void placeWaitingAsked(wire::FlowchartRow& row, const std::shared_ptr<const wire::Work>& work, const boardFacts& f,
                       const planview::gateAsks* asks, rowScratch& scratch, std::vector<places::agentItem>& placed) {
  for (wire::AgentRepository& entry : row.repositories) {
    // placeItem adds to this count, so without the reset a rebuild would add to the old number.
    // Reviews and their count are left alone.
    entry.waiting = 0;
    entry.items = withoutItems(std::move(entry.items), waitingKinds());
  }
  rowSessions& mine = scratch.mine;
  mine.Of(row);
  const rowKeys keys = rowKeysOf(row);

  // The open questions this row may take, in list order: those of its own
  // sessions, and those of sessions on no row that name this row's agent.
  std::vector<size_t>& candidates = scratch.candidates;
  candidates.clear();
  for (std::string_view s : mine.Order()) {
    auto it = f.bySession.find(s);
    if (it != f.bySession.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  }
  if (!row.id.empty()) {
    auto it = f.byAgent.find(row.id);
    if (it != f.byAgent.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  }
  // Candidates were gathered session by session; sorting the indexes restores list order, with
  // live questions first, which the duplicate check below needs.
  std::sort(candidates.begin(), candidates.end());

  std::unordered_set<std::string>& placed_keys = scratch.placed_keys;
  std::unordered_set<std::string_view>& asked = scratch.asked;
  placed_keys.clear();
  asked.clear();
  for (size_t i : candidates) {
    const openAsk& oq = f.open[i];
    if (mine.Lists(oq.q->session)) {
      // The session is part of the key, so two sessions of the row that ask the same question each
      // get an item, while the second copy of one session's question is skipped.
      if (!placed_keys.insert(oq.q->session + "|" + oq.key).second) continue;
      // Noted so that the loop below does not also add a blocked item for a session that already
      // shows a question.
      asked.insert(oq.q->session);
      placeItem(row, mine.EntryFor(keys, oq.q->session), kQuestionKind, questionItem(work, *oq.q), placed);
    } else if (placed_keys.insert(oq.key).second) {
      // The session is on no entry, so the question's own repositories choose the place.
      placeItem(row, entryFor(keys, placesOf(row, keys, questionRepositories(*oq.q))), kQuestionKind,
                questionItem(work, *oq.q), placed);
    }
  }

  for (std::string_view s : mine.Order()) {
    auto waiting = f.waitingOnOwner.find(s);
    if (waiting == f.waitingOnOwner.end() || asked.contains(s)) continue;
    const wire::Session& session = *waiting->second;
    // Also skipped when asks already accounts for this session's question; a null asks accounts
    // for none.
    if (asks != nullptr && asks->accounts(session.id.str(), session.status.evidence.rare->question)) continue;
    placeItem(row, mine.EntryFor(keys, s), kBlockedKind, blockedItem(session), placed);
  }

  if (row.id.empty()) return;
  auto folds = f.foldsByAgent.find(row.id);
  if (folds == f.foldsByAgent.end()) return;
  for (const wire::FoldSuggestion* s : folds->second) {
    // Folds have no duplicate check: each suggestion filed under the agent gives one item.
    placeItem(row, entryFor(keys, placesOf(row, keys, {s->repository})), kFoldKind, foldItem(*s), placed);
  }
}

// Lower ranks come first in an entry's list.
int kindRank(std::string_view kind) {
  if (kind == kQuestionKind) return 0;
  if (kind == kBlockedKind) return 1;
  if (kind == kFoldKind) return 2;
  if (kind == kReviewKind) return 3;
  return 4;
}

// A zero time counts as no time; otherwise it would sort as the oldest. Folds never have one, so
// they are ordered by id.
std::optional<Time> itemTime(const wire::AgentInboxItem& item) {
  if (item.question && !IsZero(item.question->asked_at)) return item.question->asked_at;
  if (item.kind == kBlockedKind && !IsZero(item.since)) return item.since;
  if (item.kind == kReviewKind && !IsZero(item.created_at)) return item.created_at;
  return std::nullopt;
}

}  // namespace

int attributeToEntry(const wire::FlowchartRow& row, const std::vector<int>& places) {
  if (places.empty()) return -1;
  return entryFor(rowKeysOf(row), places);
}

std::vector<int> repositoryPlaces(const wire::FlowchartRow& row, const std::vector<std::string>& ids) {
  return placesOf(row, rowKeysOf(row), ids);
}

std::vector<int> questionPlaces(const wire::FlowchartRow& row, const wire::Question& q) {
  return repositoryPlaces(row, questionRepositories(q));
}

// Takes the list by value so callers can move theirs in; they must store the result back, as the
// moved-from list is no longer usable.
std::vector<wire::AgentInboxItem> withoutItems(std::vector<wire::AgentInboxItem> items,
                                               const std::vector<std::string_view>& kinds) {
  std::erase_if(items, [&](const wire::AgentInboxItem& item) {
    return std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end();
  });
  return items;
}

std::vector<places::agentItem> attributeAgentWaitingAsked(std::vector<wire::FlowchartRow>& rows,
                                                          const std::shared_ptr<const wire::Work>& work,
                                                          const wire::Sessions* sessions,
                                                          const planview::gateAsks* asks) {
  std::vector<places::agentItem> placed;
  if (rows.empty()) return placed;
  // Gathered before any row is touched and shared by them all. Duplicates are tracked per row, so
  // a session listed on two rows shows its question on both.
  const boardFacts f = boardFactsOf(rows, work.get(), sessions);
  placed.reserve(f.open.size() + f.waitingOnOwner.size());
  rowScratch scratch;
  for (wire::FlowchartRow& row : rows) placeWaitingAsked(row, work, f, asks, scratch, placed);
  return placed;
}

// The first pass finds each output's agent and counts per agent; the second fills lists already
// reserved at that size. The views kept between them point into outputs and session_agent.
reviewItems reviewItemsByAgent(const std::vector<wire::Output>& outputs,
                               const std::map<std::string, std::string>& session_agent) {
  // Each output's agent first, so every list is made at its size once.
  struct agentList {
    size_t count = 0;
    std::vector<reviewItem>* items = nullptr;
  };
  // An empty entry marks an output to skip, either not in review or without an agent, so the
  // second pass need not repeat the tests.
  std::vector<std::string_view> agent_of(outputs.size());
  byText<agentList> lists;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const wire::Output& o = outputs[i];
    if (!o.in_review.value_or(false)) continue;
    std::string_view agent = o.agent ? TrimSpace(*o.agent) : std::string_view();
    if (agent.empty()) {
      auto it = session_agent.find(o.session);
      if (it != session_agent.end()) agent = it->second;
    }
    if (agent.empty()) continue;
    agent_of[i] = agent;
    ++lists[agent].count;
  }
  reviewItems out;
  for (auto& [agent, list] : lists) {
    // Elements of a std::map do not move when others are added, so this pointer stays good while
    // the remaining lists are made.
    list.items = &out[std::string(agent)];
    list.items->reserve(list.count);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (agent_of[i].empty()) continue;
    const wire::Output& o = outputs[i];
    reviewItem& r = lists.find(agent_of[i])->second.items->emplace_back();
    r.where = distinctIds(o.repositories);
    r.item.kind = std::string(kReviewKind);
    r.item.id = o.id;
    r.item.output_kind = o.kind;
    r.item.title = o.title.empty() ? o.ref : o.title;
    r.item.ref = o.ref;
    r.item.location = o.resolved_path.empty() ? o.location : o.resolved_path;
    r.item.agent = std::string(agent_of[i]);
    r.item.created_at = o.created_at;
  }
  return out;
}

std::vector<places::agentItem> attributeAgentReviews(wire::FlowchartRow& row, std::string_view agent,
                                                     const reviewItems* items) {
  std::vector<places::agentItem> placed;
  for (wire::AgentRepository& entry : row.repositories) {
    entry.reviews = 0;
    entry.items = withoutItems(std::move(entry.items), reviewKinds());
  }
  const std::string id(TrimSpace(agent));
  // Checked after the clearing above, so a row with no agent or no items also loses its old
  // reviews.
  if (id.empty() || items == nullptr) return placed;
  auto it = items->find(id);
  if (it == items->end()) return placed;
  const rowKeys keys = rowKeysOf(row);
  std::vector<int> candidates;
  for (const reviewItem& r : it->second) {
    candidates.clear();
    for (size_t i = 0; i < row.repositories.size(); ++i) {
      if (entryRepository(row.repositories[i]).empty() || keys.entries[i].empty()) continue;
      const std::string& key = keys.entries[i];
      // Unlike placesOf, there is no fallback to all entries: an output that matches no entry's
      // repository leaves candidates empty and is not placed.
      if (std::any_of(r.where.begin(), r.where.end(), [&](const std::string& where) { return hasKey(key, where); }))
        candidates.push_back(static_cast<int>(i));
    }
    // The item is copied, since the map is only read and may serve further rows.
    placeItem(
        row, entryFor(keys, candidates), kReviewKind, [&r](wire::AgentInboxItem& item) { item = r.item; }, placed);
  }
  return placed;
}

void orderAgentItems(std::vector<wire::AgentInboxItem>& items) {
  // Sort the keys, then move each item once.
  struct sortKey {
    int rank;
    std::optional<Time> at;
    const wire::AgentInboxItem* item;
  };
  if (items.size() < 2) return;
  std::vector<sortKey> order;
  order.reserve(items.size());
  for (const wire::AgentInboxItem& item : items) order.push_back({kindRank(item.kind), itemTime(item), &item});
  std::stable_sort(order.begin(), order.end(), [](const sortKey& a, const sortKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // Within a kind, items with a time come before those without.
    if (a.at.has_value() != b.at.has_value()) return a.at.has_value();
    // Two missing times compare equal, so items without a time are settled here, and past this
    // point both times are present.
    if (a.at == b.at) {
      if (a.item->kind == kFoldKind && b.item->kind == kFoldKind && a.item->fold && b.item->fold)
        return a.item->fold->id < b.item->fold->id;
      return a.item->id < b.item->id;
    }
    if (a.rank == kindRank(kReviewKind)) return *a.at > *b.at;
    return *a.at < *b.at;
  });
  // Place i takes the item at from[i].
  std::vector<size_t> from(order.size());
  // For a review followed by a question the sorted order is question, review, so from is {1, 0}.
  // This must be worked out before anything moves, as the keys point into items.
  for (size_t i = 0; i < order.size(); ++i) from[i] = static_cast<size_t>(order[i].item - items.data());
  moveIntoOrder(items, [&from](size_t i) -> size_t& { return from[i]; });
}

void attachAgentTiers(std::vector<wire::FlowchartRow>& rows) {
  for (wire::FlowchartRow& row : rows) {
    for (wire::AgentRepository& entry : row.repositories) {
      // Waiting outranks review: one waiting item and three reviews still give "waiting".
      entry.tier = entry.waiting > 0 ? "waiting" : entry.reviews > 0 ? "review" : "";
      orderAgentItems(entry.items);
    }
  }
}

}  // namespace kesh::topics::work
