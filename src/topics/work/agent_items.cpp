#include "topics/work/agent_items.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "engine/owner_grade.h"
#include "places/rows.h"
#include "work/core/repository.h"

namespace kesh::topics::work {
namespace {

constexpr std::string_view kQuestionKind = "question";
constexpr std::string_view kBlockedKind = "blocked";
constexpr std::string_view kFoldKind = "fold";
constexpr std::string_view kReviewKind = "review";

std::string entryRepository(const wire::AgentRepository& entry) {
  return entry.repository ? entry.repository->id : std::string();
}

// The id of the repository that holds the row's definition.
std::string definitionRepository(const wire::FlowchartRow& row) {
  if (!row.definition_ref.empty()) return row.definition_ref;
  return row.definition_repository ? row.definition_repository->id : std::string();
}

void placeItem(wire::FlowchartRow& row, int at, wire::AgentInboxItem item, std::vector<places::agentItem>& placed) {
  if (at < 0 || static_cast<size_t>(at) >= row.repositories.size()) return;
  wire::AgentRepository& entry = row.repositories[at];
  if (item.kind == kReviewKind) {
    ++entry.reviews;
  } else {
    ++entry.waiting;
  }
  entry.items.push_back(std::move(item));
  placed.push_back(places::agentItem{entryRepository(entry)});
}

bool isOpen(const wire::Question& q) { return !q.answer && !q.lost; }

wire::AgentInboxItem questionItem(const wire::Question& q) {
  wire::AgentInboxItem item;
  item.kind = std::string(kQuestionKind);
  item.id = q.id.empty() ? q.task : q.id;
  item.question = q;
  return item;
}

wire::AgentInboxItem blockedItem(const wire::Session& s) {
  wire::AgentInboxItem item;
  item.kind = std::string(kBlockedKind);
  item.id = s.id;
  item.session = s.id;
  item.asked = s.status.evidence.question;
  item.since = s.status.since;
  return item;
}

wire::AgentInboxItem foldItem(const wire::FoldSuggestion& f) {
  wire::AgentInboxItem item;
  item.kind = std::string(kFoldKind);
  item.id = std::to_string(f.id);
  item.fold = f;
  return item;
}

// One open question of the board, with its bare key.
struct openAsk {
  const wire::Question* q;
  std::string key;  // its id, else task "|" text
};

// What the board and the sessions give every row alike.
struct boardFacts {
  std::vector<openAsk> open;                                     // live ones first
  std::unordered_map<std::string, std::vector<size_t>> bySession;     // session -> indexes into open
  std::unordered_map<std::string, std::vector<size_t>> byAgent;       // trimmed agent id, session on no row
  std::map<std::string, const wire::Session*> waitingOnOwner;         // by session id
  std::map<std::string, std::vector<const wire::FoldSuggestion*>> foldsByAgent;
};

boardFacts boardFactsOf(const std::vector<wire::FlowchartRow>& rows, const wire::Work* work,
                   const wire::Sessions* sessions) {
  boardFacts f;
  if (sessions != nullptr) {
    for (const wire::Session& s : sessions->sessions) {
      if (engine::ownerState(&s, engine::ownerClock{}) == engine::ownerNeedsYou) f.waitingOnOwner.emplace(s.id, &s);
    }
  }
  if (work == nullptr) return f;

  std::unordered_set<std::string> members;
  for (const wire::FlowchartRow& row : rows) {
    for (const wire::AgentRepository& entry : row.repositories) members.insert(entry.sessions.begin(), entry.sessions.end());
  }
  auto take = [&](const wire::Question& q) {
    if (!isOpen(q)) return;
    const size_t i = f.open.size();
    f.open.push_back({&q, q.id.empty() ? q.task + "|" + q.question : q.id});
    if (members.contains(q.session)) {
      f.bySession[q.session].push_back(i);
      return;
    }
    std::string agent(TrimSpace(q.agent_id));
    if (!agent.empty()) f.byAgent[std::move(agent)].push_back(i);
  };
  for (const wire::Question& q : work->live_questions) take(q);
  for (const wire::WorkAgent& a : work->agents) {
    for (const wire::Question& q : a.questions) take(q);
  }

  if (!work->fold_suggestions.empty()) {
    std::map<std::string, std::string> task_agent;
    for (const wire::WorkAgent& a : work->agents) {
      if (a.agent_id.empty()) continue;
      for (const wire::WorkTask& t : a.tasks) task_agent[t.id] = a.agent_id;
    }
    for (const wire::FoldSuggestion& s : work->fold_suggestions) {
      auto it = task_agent.find(s.survivor);
      if (it != task_agent.end()) f.foldsByAgent[it->second].push_back(&s);
    }
  }
  return f;
}

// The entries listing each session of a row, and its sessions in the order
// first seen.
struct rowSessions {
  std::map<std::string, std::vector<int>> entries;
  std::vector<std::string> order;
};

rowSessions rowSessionsOf(const wire::FlowchartRow& row) {
  rowSessions out;
  for (size_t i = 0; i < row.repositories.size(); ++i) {
    for (const std::string& s : row.repositories[i].sessions) {
      auto [it, fresh] = out.entries.try_emplace(s);
      if (fresh) out.order.push_back(s);
      it->second.push_back(static_cast<int>(i));
    }
  }
  return out;
}

void placeWaitingAsked(wire::FlowchartRow& row, const boardFacts& f, const planview::gateAsks* asks,
                       std::vector<places::agentItem>& placed) {
  for (wire::AgentRepository& entry : row.repositories) {
    entry.waiting = 0;
    entry.items = withoutItems(entry.items, {kQuestionKind, kBlockedKind, kFoldKind});
  }
  const rowSessions mine = rowSessionsOf(row);

  // The open questions this row may take, in list order: those of its own
  // sessions, and those of sessions on no row that name this row's agent.
  std::vector<size_t> candidates;
  for (const std::string& s : mine.order) {
    auto it = f.bySession.find(s);
    if (it != f.bySession.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  }
  if (!row.id.empty()) {
    auto it = f.byAgent.find(row.id);
    if (it != f.byAgent.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  }
  std::sort(candidates.begin(), candidates.end());

  std::unordered_set<std::string> keys;
  std::set<std::string> asked;
  for (size_t i : candidates) {
    const openAsk& oq = f.open[i];
    auto listed = mine.entries.find(oq.q->session);
    if (listed != mine.entries.end()) {
      if (!keys.insert(oq.q->session + "|" + oq.key).second) continue;
      asked.insert(oq.q->session);
      placeItem(row, attributeToEntry(row, listed->second), questionItem(*oq.q), placed);
    } else if (keys.insert(oq.key).second) {
      placeItem(row, attributeToEntry(row, questionPlaces(row, *oq.q)), questionItem(*oq.q), placed);
    }
  }

  for (const std::string& s : mine.order) {
    auto waiting = f.waitingOnOwner.find(s);
    if (waiting == f.waitingOnOwner.end() || asked.contains(s)) continue;
    if (asks != nullptr && asks->accounts(s, waiting->second->status.evidence.question)) continue;
    placeItem(row, attributeToEntry(row, mine.entries.at(s)), blockedItem(*waiting->second), placed);
  }

  if (row.id.empty()) return;
  auto folds = f.foldsByAgent.find(row.id);
  if (folds == f.foldsByAgent.end()) return;
  for (const wire::FoldSuggestion* s : folds->second) {
    placeItem(row, attributeToEntry(row, repositoryPlaces(row, {s->repository})), foldItem(*s), placed);
  }
}

int kindRank(std::string_view kind) {
  if (kind == kQuestionKind) return 0;
  if (kind == kBlockedKind) return 1;
  if (kind == kFoldKind) return 2;
  if (kind == kReviewKind) return 3;
  return 4;
}

std::optional<Time> itemTime(const wire::AgentInboxItem& item) {
  if (item.question && !IsZero(item.question->asked_at)) return item.question->asked_at;
  if (item.kind == kBlockedKind && !IsZero(item.since)) return item.since;
  if (item.kind == kReviewKind && !IsZero(item.created_at)) return item.created_at;
  return std::nullopt;
}

}  // namespace

int attributeToEntry(const wire::FlowchartRow& row, const std::vector<int>& places) {
  if (places.empty()) return -1;
  const std::string definition = ::kesh::work::RepositoryKey(definitionRepository(row));
  if (definition.empty()) return places.front();
  for (int i : places) {
    const wire::AgentRepository& entry = row.repositories[i];
    if (entry.repository && ::kesh::work::RepositoryKey(entry.repository->id) == definition) return i;
  }
  return places.front();
}

std::vector<int> repositoryPlaces(const wire::FlowchartRow& row, const std::vector<std::string>& ids) {
  std::vector<int> all;
  std::vector<int> named;
  for (size_t i = 0; i < row.repositories.size(); ++i) {
    const std::string id = entryRepository(row.repositories[i]);
    if (id.empty()) continue;
    all.push_back(static_cast<int>(i));
    for (const std::string& want : ids) {
      if (::kesh::work::SameRepository(id, want)) {
        named.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  return named.empty() ? all : named;
}

std::vector<int> questionPlaces(const wire::FlowchartRow& row, const wire::Question& q) {
  std::vector<std::string> ids;
  ids.reserve(q.repositories.size());
  for (const wire::RowRepository& r : q.repositories) ids.push_back(r.id);
  return repositoryPlaces(row, ids);
}

std::vector<wire::AgentInboxItem> withoutItems(const std::vector<wire::AgentInboxItem>& items,
                                               const std::vector<std::string_view>& kinds) {
  std::vector<wire::AgentInboxItem> out;
  for (const wire::AgentInboxItem& item : items) {
    if (std::find(kinds.begin(), kinds.end(), item.kind) == kinds.end()) out.push_back(item);
  }
  return out;
}

std::vector<places::agentItem> attributeAgentWaitingAsked(std::vector<wire::FlowchartRow>& rows,
                                                          const wire::Work* work,
                                                          const wire::Sessions* sessions,
                                                          const planview::gateAsks* asks) {
  std::vector<places::agentItem> placed;
  if (rows.empty()) return placed;
  const boardFacts f = boardFactsOf(rows, work, sessions);
  for (wire::FlowchartRow& row : rows) placeWaitingAsked(row, f, asks, placed);
  return placed;
}

reviewItems reviewItemsByAgent(const std::vector<wire::Output>& outputs,
                               const std::map<std::string, std::string>& session_agent) {
  reviewItems out;
  for (const wire::Output& o : outputs) {
    if (!o.in_review.value_or(false)) continue;
    std::string agent(TrimSpace(o.agent.value_or("")));
    if (agent.empty()) {
      auto it = session_agent.find(o.session);
      if (it != session_agent.end()) agent = it->second;
    }
    if (agent.empty()) continue;
    reviewItem r;
    for (const wire::RowRepository& repo : places::DistinctRepositories(o.repositories)) r.where.push_back(repo.id);
    r.item.kind = std::string(kReviewKind);
    r.item.id = o.id;
    r.item.output_kind = o.kind;
    r.item.title = o.title.empty() ? o.ref : o.title;
    r.item.ref = o.ref;
    r.item.location = o.resolved_path.empty() ? o.location : o.resolved_path;
    r.item.agent = agent;
    r.item.created_at = o.created_at;
    out[agent].push_back(std::move(r));
  }
  return out;
}

std::vector<places::agentItem> attributeAgentReviews(wire::FlowchartRow& row, std::string_view agent,
                                                     const reviewItems* items) {
  std::vector<places::agentItem> placed;
  for (wire::AgentRepository& entry : row.repositories) {
    entry.reviews = 0;
    entry.items = withoutItems(entry.items, {kReviewKind});
  }
  const std::string id(TrimSpace(agent));
  if (id.empty() || items == nullptr) return placed;
  auto it = items->find(id);
  if (it == items->end()) return placed;
  for (const reviewItem& r : it->second) {
    std::vector<int> candidates;
    for (size_t i = 0; i < row.repositories.size(); ++i) {
      const std::string repo = entryRepository(row.repositories[i]);
      if (repo.empty()) continue;
      for (const std::string& where : r.where) {
        if (::kesh::work::SameRepository(repo, where)) {
          candidates.push_back(static_cast<int>(i));
          break;
        }
      }
    }
    placeItem(row, attributeToEntry(row, candidates), r.item, placed);
  }
  return placed;
}

void orderAgentItems(std::vector<wire::AgentInboxItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const wire::AgentInboxItem& a, const wire::AgentInboxItem& b) {
    const int ra = kindRank(a.kind);
    const int rb = kindRank(b.kind);
    if (ra != rb) return ra < rb;
    const std::optional<Time> ta = itemTime(a);
    const std::optional<Time> tb = itemTime(b);
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta == tb) {
      if (a.kind == kFoldKind && b.kind == kFoldKind && a.fold && b.fold) return a.fold->id < b.fold->id;
      return a.id < b.id;
    }
    if (a.kind == kReviewKind) return *ta > *tb;
    return *ta < *tb;
  });
}

void attachAgentTiers(std::vector<wire::FlowchartRow>& rows) {
  for (wire::FlowchartRow& row : rows) {
    for (wire::AgentRepository& entry : row.repositories) {
      entry.tier = entry.waiting > 0 ? "waiting" : entry.reviews > 0 ? "review" : "";
      orderAgentItems(entry.items);
    }
  }
}

}  // namespace kesh::topics::work
