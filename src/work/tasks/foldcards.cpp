// The board's fold cards and related groups, and the owner's fold of a
// standing suggestion from the app.

#include "work/tasks/foldcards.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/tasks/related.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"

namespace kesh::work {
namespace {

// Task number first; ids that are not "T-n" share the largest number and
// then go by bytes, so the order is total.
bool taskOrder(const std::string& x, const std::string& y) {
  const int64_t nx = pairNumber(x), ny = pairNumber(y);
  if (nx != ny) return nx < ny;
  return x < y;
}

struct edge {
  std::string a, b, reason;
};

// Runs one read statement to its end, calling row for each row; a missing
// table reads as no rows.
template <class Row>
Status foldEachRow(store::Db& q, std::string_view sql, std::string_view what, Row row) {
  Status read = store::EachRow(q, {sql, what}, row);
  if (!read && noSuchTable(read.error())) return Ok();
  return read;
}

// The look-up of a map's tasks.
OpenTaskOf openTaskOf(const OpenTasks& open) {
  // The look-up holds a reference to the map and hands out pointers into it, so it must not
  // outlive the map. An id that is not in it gives null, which callers read as "not open".
  return [&open](std::string_view id) -> const cardTask* {
    auto it = open.find(id);
    return it == open.end() ? nullptr : &it->second;
  };
}

}  // namespace

// One entry per task however many questions it has. Questions tied to no task are left out, as
// they hold up no fold.
Result<std::set<std::string>> askingTasks(Core& s, const Context&) {
  constexpr std::string_view what = "work: reading the open questions' tasks";
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  std::set<std::string> out;
  KESH_TRY(foldEachRow(
      **c,
      "SELECT DISTINCT task_id FROM human_requests WHERE answer IS NULL AND task_id IS NOT NULL",
      what, [&](const store::Stmt& st) -> Status {
        out.insert(st.Text(0));
        return Ok();
      }));
  return out;
}

// Gives at most one reason per task, the first that applies, in the order foldMemberRefusal tests
// them: a task both being worked and asking reports "active". Nothing is returned when the task is
// free to fold.
std::optional<FoldWait> foldWaitOf(std::string_view task, bool asking, const cardTask& t) {
  const std::string id(task);
  if (!t.leasedTo.empty()) {
    return FoldWait{id, "active",
                    fmt::format("{} is being worked by a {} session — it can be folded once that session lets it go.",
                                id, t.assignment)};
  }
  if (!t.reservedFor.empty()) {
    return FoldWait{id, "held",
                    fmt::format("{} is held for the session that asked about it — it can be folded once that session "
                                "takes it or ends.",
                                id)};
  }
  if (asking) {
    return FoldWait{
        id, "question",
        fmt::format("{} has a question waiting on you — answer or withdraw it before it is folded.", id)};
  }
  return std::nullopt;
}

Result<std::vector<FoldCard>> foldCards(Core& s, const Context& ctx, const OpenTasks& open,
                                        const std::set<std::string>& asking) {
  return foldCards(s, ctx, openTaskOf(open), asking);
}

// Builds a card for each standing suggestion whose tasks are all open, along with whatever a fold
// would have to wait for. It changes nothing in the store.
Result<std::vector<FoldCard>> foldCards(Core& s, const Context&, const OpenTaskOf& open,
                                        const std::set<std::string>& asking) {
  constexpr std::string_view what = "work: reading the fold suggestions";
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  std::vector<FoldCard> out;
  auto waitOf = [&](const std::string& task, const cardTask& t, FoldCard& card) {
    if (auto w = foldWaitOf(task, asking.contains(task), t)) card.WaitsOn.push_back(std::move(*w));
  };
  Status read = foldEachRow(
      **c,
      "SELECT id, survivor, members, across_agents FROM fold_suggestions WHERE kind = 'fold' AND "
      "dismissed_at IS "
      "NULL AND superseded_at IS NULL AND done_at IS NULL ORDER BY id",
      what, [&](const store::Stmt& st) -> Status {
        FoldCard card;
        card.ID = st.Int64(0);
        card.Survivor = st.Text(1);
        const cardTask* survivor = open(card.Survivor);
        // Returning Ok from the row handler skips this suggestion and goes on to the next; an
        // error would end the whole read.
        if (!survivor) return Ok();
        std::vector<SuggestionMember> members;
        // Members that cannot be decoded, or an empty list, cost only this one card.
        if (!json::DecodeInto(st.TextView(2), members) || members.empty()) return Ok();
        card.Repository = survivor->repository;
        card.AcrossAgents = st.Int64(3) != 0;
        // The survivor's wait is listed too, ahead of the members'. FoldSuggested accepts another
        // of the named tasks as the target, which would make this one a member.
        waitOf(card.Survivor, *survivor, card);
        for (SuggestionMember& m : members) {
          const cardTask* t = open(m.Task);
          // One member that is no longer open drops the whole card. The card joins the result only
          // after the loop, so a half-built one is simply discarded.
          if (!t) return Ok();
          // The task id is copied rather than moved because the next line still reads it.
          card.Members.push_back(FoldCardMember{m.Task, std::move(m.Label), std::move(m.Sentence)});
          waitOf(m.Task, *t, card);
        }
        out.push_back(std::move(card));
        return Ok();
      });
  if (!read) return ::kesh::Fail(std::move(read).error());
  return out;
}

// Spreads each dismissed group into its pairs, so a group of T-1, T-2 and T-3 rules out 1-2, 1-3
// and 2-3. Those links then stay out even when the tasks turn up in a different group.
Result<std::set<Pair>> dismissedRelatedPairs(Core& s, const Context&) {
  constexpr std::string_view what = "work: reading the dismissed related groups";
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  std::set<Pair> out;
  KESH_TRY(foldEachRow(**c,
                       "SELECT survivor, members FROM fold_suggestions WHERE kind = 'related' AND "
                       "dismissed_at IS NOT "
                       "NULL AND superseded_at IS NULL",
                       what, [&](const store::Stmt& st) -> Status {
                         std::vector<SuggestionMember> members;
                         if (!json::DecodeInto(st.TextView(1), members)) return Ok();
                         std::vector<std::string> tasks;
                         // The survivor column may be blank; a blank id must not enter the pairs.
                         if (std::string survivor = st.Text(0); !survivor.empty())
                           tasks.push_back(std::move(survivor));
                         for (SuggestionMember& m : members) tasks.push_back(std::move(m.Task));
                         for (Pair& p : everyPair(tasks)) out.insert(std::move(p));
                         return Ok();
                       }));
  return out;
}

Result<std::vector<RelatedGroup>> relatedGroups(Core& s, const Context& ctx, const OpenTasks& open) {
  return relatedGroups(s, ctx, openTaskOf(open));
}

// Treats each related pair as a link and joins linked tasks into groups: filter the pairs, merge
// them, pick a reason per group, then sort, cap and name the groups.
Result<std::vector<RelatedGroup>> relatedGroups(Core& s, const Context& ctx, const OpenTaskOf& open) {
  KESH_ASSIGN_OR_RETURN(std::set<Pair> dismissed, dismissedRelatedPairs(s, ctx));
  constexpr std::string_view what = "work: reading the related tasks";
  auto c = s.conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  std::vector<edge> edges;
  KESH_TRY(foldEachRow(
      **c, "SELECT a, b, reason FROM task_relations WHERE verdict = 'related' ORDER BY a, b", what,
      [&](const store::Stmt& st) -> Status {
        std::string a = st.Text(0), b = st.Text(1);
        const cardTask *ta = open(a), *tb = open(b);
        // Both ends must be open. The group loop at the end counts on this when it uses a
        // looked-up task without testing for null.
        if (!ta || !tb) return Ok();
        Pair p = PairOf(a, b);
        if (dismissed.contains(p)) return Ok();
        // Links stay within one repository, so a whole group shares one and its first task can
        // speak for it.
        if (RepositoryKey(ta->repository) != RepositoryKey(tb->repository)) return Ok();
        edges.push_back(edge{std::move(p.A), std::move(p.B), st.Text(2)});
        return Ok();
      }));
  std::stable_sort(edges.begin(), edges.end(), [](const edge& x, const edge& y) {
    const int64_t ax = pairNumber(x.a), ay = pairNumber(y.a);
    if (ax != ay) return ax < ay;
    if (x.a != y.a) return false;
    return pairNumber(x.b) < pairNumber(y.b);
  });

  // Each task points to another in its group, and the one that points to itself is the root
  // standing for the group.
  std::map<std::string, std::string, std::less<>> parent;
  // With 5 pointing to 3 and 3 to 1, find(5) returns 1 and leaves 5 pointing straight at 1. It
  // only rewrites entries that exist and never adds one.
  auto find = [&](const std::string& t) -> std::string {
    std::string root = t;
    for (auto it = parent.find(root); it != parent.end() && it->second != root; it = parent.find(root)) {
      root = it->second;
    }
    // Shorten the path walked to point straight at the root.
    for (std::string at = t; at != root;) {
      std::string& up = parent[at];
      at = std::exchange(up, root);
    }
    return root;
  };
  for (const edge& e : edges) {
    parent.try_emplace(e.a, e.a);
    parent.try_emplace(e.b, e.b);
    const std::string ra = find(e.a), rb = find(e.b);
    // The root on the first task's side stays root. Links 1-2 and 2-3 both end up under 1.
    if (ra != rb) parent[rb] = ra;
  }
  // A separate pass, because a root can still be absorbed while links are being merged. The first
  // link with a non-empty reason supplies the group's text.
  std::map<std::string, std::string> why;
  for (const edge& e : edges) {
    if (e.reason.empty()) continue;
    why.try_emplace(find(e.a), e.reason);
  }
  std::map<std::string, std::vector<std::string>> members;
  // Calling find while walking `parent` is fine here: it changes values but adds no keys, so the
  // walk is not disturbed.
  for (const auto& [task, up] : parent) members[find(task)].push_back(task);

  std::vector<RelatedGroup> out;
  for (auto& [root, tasks] : members) {
    std::sort(tasks.begin(), tasks.end(), taskOrder);
    // Cut after sorting, so an oversized group keeps its lowest-numbered tasks.
    if (tasks.size() > kRelatedGroupCap) tasks.resize(kRelatedGroupCap);
    RelatedGroup g;
    // Named after the first task in order, so the id stays the same as later tasks join and
    // changes if an earlier one does.
    g.ID = "related-" + tasks.front();
    g.Repository = open(tasks.front())->repository;
    if (auto w = why.find(root); w != why.end()) g.Why = w->second;
    g.Tasks = std::move(tasks);
    out.push_back(std::move(g));
  }
  // The groups come out in text order of their roots, where T-10 precedes T-9; this puts them in
  // task order.
  std::sort(out.begin(), out.end(),
            [](const RelatedGroup& x, const RelatedGroup& y) { return taskOrder(x.Tasks.front(), y.Tasks.front()); });
  return out;
}

// Turns a standing suggestion into an ordinary fold request, so all of Fold's checks still apply.
// The caller may choose another target or fewer tasks, but only from those the suggestion names.
Result<Folded> Tasks::FoldSuggested(const Context& ctx, int64_t id, std::string_view survivor,
                                     const std::vector<std::string>& tasks) {
  KESH_ASSIGN_OR_RETURN(Suggestion sg, StandingSuggestion(ctx, id));
  if (sg.Kind != "fold") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "suggestion {} is a related group, which is shown together and never folded. Nothing was folded.", id)));
  }
  const std::vector<std::string> names = sg.Tasks();
  auto named = [&](const std::string& t) { return std::find(names.begin(), names.end(), t) != names.end(); };
  std::string into(TrimSpace(survivor));
  if (into.empty()) into = sg.Survivor;
  if (!named(into)) {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is not in suggestion {} — fold into one of its tasks ({}). "
                                                "Nothing was folded.",
                                                into, id, Join(names, ", ")),
                                    into));
  }
  FoldReq req;
  req.Into = into;
  // No tasks given means all the others: a suggestion of T-1, T-2 and T-3 folded into T-2 takes
  // T-1 and T-3.
  if (tasks.empty()) {
    for (const std::string& n : names) {
      if (n != into) req.Tasks.push_back(n);
    }
  } else {
    for (const std::string& given : tasks) {
      std::string t(TrimSpace(given));
      if (!named(t)) {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("{} is not in suggestion {}, which names {}. Nothing was folded.", t, id, Join(names, ", ")),
            t));
      }
      // The target is not filtered out of a given list; Fold refuses a task folded into itself.
      req.Tasks.push_back(std::move(t));
    }
  }
  req.Via = "app";
  // Set explicitly although Fold has the same words for this door. Only a filled instruction
  // counts as the owner's words in the checks, which is what lets drafts be folded without a
  // sorter.
  req.Instruction = "folded in the Kesh app";
  KESH_ASSIGN_OR_RETURN(Folded out, Fold(ctx, std::move(req)));
  // A second transaction, after the fold has been committed. The conditions leave alone a
  // suggestion that was dismissed, superseded or finished in the meantime. Folding only some of
  // the named tasks marks it done as well.
  Status marked = core_.withTxOn(ctx, "work.fold_suggested", "", [&](store::Db& tx) -> Status {
    auto r = tx.Run(
        "UPDATE fold_suggestions SET done_at = ? WHERE id = ? AND dismissed_at IS NULL AND superseded_at IS NULL "
        "AND done_at IS NULL",
        stamp(core_.now()), id);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: marking suggestion {} done", id)));
    return Ok();
  });
  // The fold already stands, so a failure here is added to the sentence instead of being returned
  // as an error, which would read as if nothing had been folded.
  if (!marked) {
    out.Sentence += fmt::format(" (Suggestion {} could not be marked done: {}.)", id, marked.error().text());
  }
  return out;
}

}  // namespace kesh::work
