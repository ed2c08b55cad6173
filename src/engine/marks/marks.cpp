/*
 * Turns a store's journal rows into marks, the units in which staleness reaches the topics.
 * MarksFor splits a row's kind into a store prefix and its categories, has GroupOf look up the
 * group of each category, and takes the entities from the row or from its detail. The lookups run
 * on constant tables built on first use, whose views point at string literals and so never dangle.
 * A category that no table lists is not dropped: it yields a mark for the whole store, so an
 * unlisted kind costs a wider refresh instead of a missed one.
 */
#include "engine/marks/marks.h"

#include "base/json_read.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

// Maps the categories of the work store to groups. emplace keeps the first entry for a key, so a
// category listed under two groups would stay silently in the earlier one.
CategoryTable MakeWorkGroups() {
  CategoryTable t;
  auto put = [&](std::string_view group, std::initializer_list<std::string_view> cats) {
    for (std::string_view c : cats) t.emplace(c, group);
  };
  put("work.task", {"create", "reroute", "fold", "completed", "failed", "fill_repository",
                    "summary_derived", "hold_release", "release_batch", "drafts_due",
                    "drafts_file", "drafts_settle", "pause", "available", "replay", "get",
                    "read_detail", "file", "withdraw", "answer_draft", "issue_link",
                    "issue_outbox", "issue_words", "plan_start", "plan_amend", "plan_stop",
                    "plan_supply", "plan_answer", "plan_sweep", "plan_left_removal"});
  put("work.ask", {"drafts_ask", "ask", "answer", "answer_by_event"});
  put("work.lease", {"claim", "handed_off", "lease_sweep"});
  put("work.heartbeat", {"heartbeat"});
  put("work.touch", {"touched", "ref_state"});
  put("work.fold", {"suggestions", "suggestion_dismissed", "fold_suggested"});
  put("work.slot", {"slot_reserve", "slot_release", "slot_limit"});
  put("work.strip_settings", {"strip_settings"});
  put("work.plan", {"plan_create", "plan_route", "plan_ask", "plan_branch"});
  put("work.plan_step", {"plan_step", "plan_after"});
  put("work.exploration",
      {"explore_open", "explore_round", "explore_refresh", "explore_research", "explore_ask",
       "explore_answer", "explore_shelve", "explore_reopen", "explore_hand", "explore_sweep"});
  // Listing a category here differs from leaving it out: these rows give no mark, while an absent
  // category is unknown and makes the whole store stale.
  put(kNoMark, {"answer_told", "prepare", "summary_tried", "model_attempt", "pruned", "slot_name",
                "slot_renew", "slot_prefer", "mirror_switch", "mirror_poll", "issue_cache",
                "issue_outbox_started", "issue_outbox_sent", "issue_outbox_failed",
                "mirror_identity"});
  return t;
}

CategoryTable MakeRegistryGroups() {
  CategoryTable t;
  auto put = [&](std::string_view group, std::initializer_list<std::string_view> cats) {
    for (std::string_view c : cats) t.emplace(c, group);
  };
  // "forget" stands under reg.session only so that the lookup succeeds; MarksFor adds the
  // reg.agent mark for it.
  put("reg.session", {"session", "forget_session", "forget"});
  put("reg.agent", {"agent", "forget_agent", "prev_agent"});
  put("reg.agent_seen", {"agent_seen"});
  put("", {"ours", "upkeep", "pasted_text_cleaned", "owner_answers", "owner_statements",
           "owner_folder_keyed", "transcript", "transcripts_dropped", "usage_pruned",
           "transcripts_imported"});
  put(kNoMark, {"pruned"});
  return t;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// prefix and category of a kind; ok false without a dot.
struct SplitKind {
  std::string_view prefix;
  std::string_view rest;
  bool ok = false;
};
// Cuts at the first dot, so later dots stay in rest. The views point into kind, which must outlive
// the result.
SplitKind Split(std::string_view kind) {
  size_t dot = kind.find('.');
  if (dot == std::string_view::npos) return {};
  return {kind.substr(0, dot), kind.substr(dot + 1), true};
}

// Work kinds are one verb and are never split: "claim+heartbeat" stays whole and then fails the
// lookup. For other stores "agent+session" gives "agent" and "session". The result holds at least
// one element, and an empty piece is kept, to be looked up like the others.
std::vector<std::string_view> Categories(std::string_view store, std::string_view rest) {
  if (store == kStoreWork) return {rest};
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t plus = rest.find('+', start);
    out.push_back(rest.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

// The entities of one category of a row: the row's one entity, else the
// detail's list for the category (none when the list was cut short).
std::vector<std::string> EntitiesOf(std::string_view store, std::string_view category,
                                    const journal::Row& row, const json::Value& detail) {
  if (!row.entity.empty()) return {row.entity};
  std::string key(store == kStoreWork ? std::string_view("tasks") : category);
  // A cut list would miss entities that did change. With "tasks_count" next to "tasks", the result
  // is empty, which a mark reads as every entity of the group.
  if (detail.GetExact(key + "_count").valid()) return {};
  json::Value list = detail.GetExact(key);
  std::vector<std::string> ids;
  list.ForEachElement([&](json::Value v) {
    // Elements that are not strings are skipped. The ids are copied, so they do not depend on the
    // parsed document.
    if (auto s = v.String()) ids.emplace_back(*s);
    return true;
  });
  return ids;
}

}  // namespace

const CategoryTable& WorkGroups() {
  static const CategoryTable t = MakeWorkGroups();
  return t;
}

const CategoryTable& RegistryGroups() {
  static const CategoryTable t = MakeRegistryGroups();
  return t;
}

const std::unordered_set<std::string_view>& OutputsForge() {
  static const std::unordered_set<std::string_view> t = {
      "prs",          "pr_alias",           "pr_unverified",
      "pr_asked",     "pr_transitions",     "pending_pr_creates",
      "pr_merge_conflict_notices",          "pr_discoveries",
      "pr_discovery_scans",                 "pr_poll_schedule"};
  return t;
}

// Repeats the names in OutputsForge, so membership here alone does not decide the group; GroupOf
// has to ask OutputsForge first.
const std::unordered_set<std::string_view>& OutputsShelves() {
  static const std::unordered_set<std::string_view> t = {
      "pr_observation_repairs", "pr_discoveries", "pr_discovery_scans", "pr_poll_schedule",
      "working_repositories", "repository_counted", "repository_entries_version", "announced",
      "detected", "known_carts", "steps", "spawns", "spawn_counted", "codex_spawn_version",
      "assigned", "reviewed", "verdicts", "scanned", "subagent_counted", "subagent_runs",
      "subagent_first_at", "claims", "claim_counted", "activity", "receipts", "plan_saves",
      "prs", "pr_alias", "pr_unverified", "pr_asked", "pr_transitions", "pending_pr_creates",
      "pr_backfill_done", "pr_merge_conflict_notices"};
  return t;
}

// Expects one category: a joined kind such as "registry.agent+session" is found in no table, which
// is why MarksFor splits it beforehand. A prefix that differs from store is unknown even if the
// other store has that category.
KindGroup GroupOf(std::string_view store, std::string_view kind, const FamilyKinds* families) {
  SplitKind k = Split(kind);
  if (!k.ok || k.prefix != store) return {};
  if (families && families->contains(kind)) return {std::string(kind), false, true};
  std::string_view cat = k.rest;
  if (store == kStoreOutputs) {
    if (cat == "meta" || cat == "pruned") return {std::string(kNoMark), false, true};
    if (cat == "update") return {std::string(kind), true, true};
    // Must come before the shelves test. "prs" is in both sets and has to give "out.forge";
    // "pr_backfill_done" is a shelf only and gives "out.pr_backfill_done".
    if (OutputsForge().contains(cat)) return {"out.forge", false, true};
    if (OutputsShelves().contains(cat)) return {"out." + std::string(cat), false, true};
    return {};
  }
  if (store == kStoreRegistry) {
    // Whole kinds are tested before the group table and keep their full kind as group, for example
    // "registry.update".
    if (RegistryWhole().contains(cat)) return {std::string(kind), true, true};
    auto it = RegistryGroups().find(cat);
    if (it == RegistryGroups().end()) return {};
    // An empty group is a known category, unlike a failed find: "ours" gives "registry.ours" with
    // ok true.
    if (it->second.empty()) return {std::string(kind), false, true};
    return {std::string(it->second), false, true};
  }
  if (store == kStoreWork) {
    auto it = WorkGroups().find(cat);
    if (it == WorkGroups().end()) return {};
    return {std::string(it->second), false, true};
  }
  return {};
}

// One row can give no mark, one or several, all with the row's seq. The categories are judged one
// by one, so an unknown one does not suppress the marks of its neighbours.
std::vector<Mark> MarksFor(std::string_view store, const std::vector<journal::Row>& rows,
                           const FamilyKinds* families) {
  std::vector<Mark> marks;
  for (const journal::Row& row : rows) {
    SplitKind k = Split(row.kind);
    // A kind with no dot has no categories to look up: it is unknown whole.
    std::vector<std::string_view> cats =
        k.ok ? Categories(store, k.rest) : std::vector<std::string_view>{row.kind};
    // Declared outside the category loop because detail is read from this document for each
    // category of the row.
    std::optional<json::Document> doc;
    if (!row.detail.empty()) {
      auto parsed = json::Document::Parse(row.detail.bytes);
      if (parsed) doc.emplace(std::move(*parsed));
    }
    json::Value detail = doc ? doc->root() : json::Value();
    for (std::string_view cat : cats) {
      // Rebuilds a kind with a single category: "registry.agent+session" is looked up as
      // "registry.agent", then as "registry.session".
      std::string kind = k.ok ? std::string(k.prefix) + "." + std::string(cat) : row.kind;
      KindGroup g = GroupOf(store, kind, families);
      if (!g.ok) {
        marks.push_back(Mark{std::string(store), kind, {}, row.seq, true, true});
      } else if (g.group == kNoMark) {
        continue;
      } else if (g.whole) {
        marks.push_back(Mark{std::string(store), g.group, {}, row.seq, true, false});
      } else {
        std::vector<std::string> ids = EntitiesOf(store, cat, row, detail);
        // A forget row does not say which sort of record its ids name, so both groups get the same
        // ids. The first mark copies them and the second moves them; swapping the copy and the
        // move would leave the later mark empty, meaning every entity.
        if (store == kStoreRegistry && cat == "forget") {
          marks.push_back(Mark{std::string(store), "reg.agent", ids, row.seq});
          marks.push_back(Mark{std::string(store), "reg.session", std::move(ids), row.seq});
        } else {
          marks.push_back(Mark{std::string(store), g.group, std::move(ids), row.seq});
        }
      }
    }
  }
  return marks;
}

// The dot is part of each prefix, so "registryx" matches nothing. Registry has two prefixes
// because some of its groups are full kinds, such as "registry.ours".
std::string_view StoreOfGroup(std::string_view group) {
  if (HasPrefix(group, "reg.") || HasPrefix(group, "registry.")) return kStoreRegistry;
  if (HasPrefix(group, "work.")) return kStoreWork;
  if (HasPrefix(group, "out.")) return kStoreOutputs;
  return {};
}

}  // namespace kesh::engine
