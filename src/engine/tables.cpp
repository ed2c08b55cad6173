#include "engine/tables.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "engine/marks.h"

namespace kesh::engine {
namespace {

constexpr std::string_view kTopics[] = {
    "runtimes",     "spend",   "health",          "agents", "sessions",   "watch",
    "outputs",      "definitions", "runs",        "messages", "flowcharts", "work",
    "plans",        "mirel",   "explorations",    "onboard", "team",      "repository_maps",
    "scopes",       "workspaces", "arrival",      "scratchpad"};

void AddOnce(TopicList& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

void SortByContract(TopicList& list) {
  std::stable_sort(list.begin(), list.end(), [](std::string_view a, std::string_view b) {
    return TopicIndex(a).value_or(std::size(kTopics)) < TopicIndex(b).value_or(std::size(kTopics));
  });
}

std::vector<TopicTarget> Whole(const TopicList& topics) {
  std::vector<TopicTarget> out;
  for (std::string_view t : topics) out.push_back({t, ""});
  return out;
}

std::unordered_map<std::string_view, std::vector<TopicTarget>> MakeTopicMarks() {
  std::unordered_map<std::string_view, std::vector<TopicTarget>> m;
  auto put = [&](std::initializer_list<std::string_view> groups, std::vector<TopicTarget> ts) {
    for (std::string_view g : groups) m[g] = ts;
  };
  put({"reg.session"},
      {{"agents", "session"}, {"sessions", "session"}, {"runs", "session"}, {"flowcharts", ""},
       {"scratchpad", ""}});
  put({"reg.agent"}, {{"agents", "agent"}, {"sessions", "agent"}, {"outputs", ""},
                      {"definitions", ""}, {"runs", ""}, {"flowcharts", ""}, {"work", ""},
                      {"onboard", ""}, {"scratchpad", ""}});
  put({"reg.agent_seen"}, {{"agents", "agent"}, {"flowcharts", ""}});
  put({"registry.ours"}, {{"agents", "native_session"}, {"sessions", "native_session"},
                          {"flowcharts", ""}, {"onboard", ""}});
  put({"probe.pids"}, {{"agents", "session"}, {"sessions", "session"}});
  put({"registry.upkeep"}, {{"spend", ""}});
  put({"registry.transcript", "registry.transcripts_dropped", "registry.transcripts_imported"},
      Whole(IndexReaders()));
  put({"registry.usage_pruned"}, Whole(SampleReaders()));
  put({"registry.pasted_text_cleaned", "registry.owner_answers", "registry.owner_statements",
       "registry.owner_folder_keyed", "registry.scratchpad_mark", "registry.scratchpad_unmark",
       "registry.scratchpad_items", "registry.scratchpad_seen", "registry.scratchpad_setting",
       "registry.scratchpad_setting_removed", "registry.scratchpad_judgement"},
      {{"scratchpad", ""}});
  put({"work.task"}, Whole({"outputs", "flowcharts", "work", "arrival", "scratchpad", "plans",
                            "mirel", "explorations"}));
  put({"work.lease"}, Whole({"outputs", "flowcharts", "work", "plans"}));
  put({"work.slot"}, Whole({"plans"}));
  put({"work.strip_settings"}, Whole({"health", "plans"}));
  put({"work.heartbeat"}, Whole({"outputs", "flowcharts", "work"}));
  put({"work.ask"}, Whole({"outputs", "flowcharts", "work", "arrival", "plans", "mirel"}));
  put({"work.plan"}, Whole({"plans", "mirel", "explorations", "scopes"}));
  put({"work.plan_step"}, Whole({"plans", "mirel", "scopes", "work"}));
  put({"work.exploration"}, Whole({"explorations", "scopes"}));
  put({"work.touch", "work.fold"}, Whole({"flowcharts", "work"}));
  put({"out.forge"}, Whole({"health", "outputs", "work", "team", "arrival", "scratchpad"}));
  put({"out.working_repositories"}, Whole(RowRepoReaders()));
  put({"out.announced"}, Whole({"outputs", "runs", "arrival"}));
  put({"out.detected"}, Whole({"outputs", "runs", "arrival", "scratchpad"}));
  put({"out.plan_saves", "out.receipts"}, Whole({"outputs", "arrival"}));
  put({"out.reviewed", "out.verdicts", "out.assigned"}, Whole({"outputs", "flowcharts", "arrival"}));
  put({"out.steps"}, Whole({"outputs", "runs", "flowcharts", "plans"}));
  put({"out.spawns", "out.subagent_runs"}, Whole({"definitions", "runs"}));
  put({"out.subagent_first_at"}, Whole({"definitions"}));
  put({"out.activity"}, Whole({"agents", "sessions", "runs", "flowcharts"}));
  put({"out.repository_counted", "out.repository_entries_version", "out.known_carts",
       "out.spawn_counted", "out.codex_spawn_version", "out.scanned", "out.subagent_counted",
       "out.claims", "out.claim_counted", "out.pr_backfill_done", "out.pr_observation_repairs"},
      {});
  return m;
}

// Groups in a fixed order, so the derived indexes never depend on a hash
// map's walk.
std::vector<std::string_view> SortedGroups() {
  std::vector<std::string_view> groups;
  for (const auto& [g, _] : TopicMarks()) groups.push_back(g);
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::vector<TopicEdge> MakeEdges() {
  TopicList with_scratch = RowRepoReaders();
  with_scratch.push_back("scratchpad");
  return {
      {{"sessions"}, {"agents", "runs", "flowcharts", "scopes", "workspaces"},
       {"status", "ended_at", "end_reason", "live"}},
      {{"sessions"}, {"work", "flowcharts", "scopes", "workspaces"}, {"status"}},
      {{"sessions"}, {"watch", "health"},
       {"#rows", "total", "live", "shown", "rows", "window", "ended_at"}},
      {{"sessions"}, {"outputs", "definitions", "onboard", "team", "agents"},
       {"#rows", "agent", "cwd", "key", "source", "bound_by"}},
      {{"sessions"}, {"work"}, {"#rows", "status", "agent", "cwd", "ended_at", "end_reason"}},
      {{"sessions"}, {"runs"}, {"*"}},
      {{"agents"}, {"health"}, {"#rows"}},
      {{"runtimes"}, {"sessions", "health"}, {"*"}},
      {{"spend"}, {"agents", "flowcharts", "onboard"}, {"*"}},
      {{"watch"}, {"health"}, {"*"}},
      {{"outputs"}, {"agents", "sessions"}, {"*"}},
      {{"outputs"}, {"flowcharts"}, {"*"}},
      {{"outputs", "runs", "work", "flowcharts", "plans", "mirel"}, {"scopes"}, {"*"}},
      {{"sessions"}, {"plans"},
       {"#rows", "status", "agent", "started_at", "repositories", "ended_at", "end_reason",
        "hidden_because"}},
      {{"sessions"}, {"mirel"},
       {"#rows", "agent", "status", "goal", "key", "started_at", "ended_at", "end_reason",
        "repositories", "hidden_because"}},
      {{"mirel"}, {"workspaces"}, {"*"}},
      {{"runs"}, {"plans"}, {"step", "plan", "step_by", "parent"}},
      {{"runs"}, {"work"}, {"plan"}},
      {{"sessions"}, {"explorations"},
       {"#rows", "status", "agent", "started_at", "ended_at", "repositories"}},
      {{"plans"}, {"explorations"}, {"#rows", "state", "id", "title"}},
      {{"explorations"}, {"scopes"}, {"*"}},
      {{"team"}, {"scopes"}, {"#team_plans_waiting"}},
      {{"scopes"}, {"workspaces"}, {"*"}},
      {{"scopes"}, {"onboard"}, {"*"}},
      {{"plans"}, {"onboard"}, {"#rows", "state", "repository"}},
      {{"outputs", "work"}, {"arrival"}, {"*"}},
      {{"messages"}, {"sessions", "agents", "flowcharts"}, {"*"}},
      {{"runs"}, {"flowcharts"}, {"*"}},
      {{"work"}, {"flowcharts"}, {"*"}},
      {{"agents", "flowcharts", "outputs", "messages"}, {"onboard"}, {"*"}},
      {{"repository_maps"}, with_scratch, {"*"}},
      {{kInputWorkRepos}, RowRepoReaders(), {}},
  };
}

std::vector<MemoInput> MakeMemoInputs() {
  using enum MemoKind;
  return {
      {"limits", {"runtimes", "spend", "health"}, kKey},
      {"trees", {"health"}, kKey},
      {"sources", {"sessions", "agents", "watch", "health"}, kKey},
      {"blind", {"sessions", "watch", "health"}, kKey},
      {"scan", {"flowcharts", "health", "definitions", "onboard", "scopes"}, kKey},
      {"maps", {"repository_maps"}, kKey},
      {"unplaced", {"health"}, kKey},
      {"workspaces",
       {"workspaces", "scopes", "onboard", "sessions", "runs", "outputs", "work", "plans",
        "explorations"},
       kKey},
      {"folders", {"workspaces", "sessions", "runs", "outputs", "work"}, kKey},
      {"places", {"outputs"}, kKey},
      {"observed", {"runs"}, kKey},
      {"recaps", {"flowcharts"}, kKey},
      {"goals", {"health"}, kKey},
      {"codex", {"health"}, kKey},
      {"codex:found", {"plans"}, kKey},
      {"outscan", {"outputs"}, kKey},
      {"scratch", {"scratchpad"}, kKey},
      {"file:messages", {"messages"}, kFile},
      {"file:rules", {"scopes", "work"}, kFile},
      {"file:selection", {"onboard"}, kFile},
      {"file:rulebook", {"health"}, kFile},
      {"file:strips", {"plans"}, kFile},
      {"file:drawing", {"health"}, kFile},
      {"file:notices", {"health"}, kFile},
      {"file:spool", {"health"}, kFile},
      {"file:checkouts", {"definitions", "onboard"}, kFile},
      {"picks", {"onboard"}, kKey},
  };
}

const TopicList kEmptyList;

}  // namespace

std::span<const std::string_view> TopicNames() { return kTopics; }

std::optional<size_t> TopicIndex(std::string_view topic) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < std::size(kTopics); ++i) m->emplace(kTopics[i], i);
    return m;
  }();
  auto it = index->find(topic);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

const std::unordered_map<std::string_view, std::vector<TopicTarget>>& TopicMarks() {
  static const auto* m = new std::unordered_map<std::string_view, std::vector<TopicTarget>>(
      MakeTopicMarks());
  return *m;
}

const std::vector<TopicTarget>* TargetsOf(std::string_view group) {
  auto it = TopicMarks().find(group);
  return it == TopicMarks().end() ? nullptr : &it->second;
}

const NameSet& RegistryWhole() {
  static const NameSet s = {"meta", "update"};
  return s;
}

const std::unordered_map<std::string_view, TopicList>& GroupInputs() {
  static const std::unordered_map<std::string_view, TopicList> m = {
      {"work.task", {kInputWorkRepos}}, {"reg.agent", {kInputWorkRepos}}};
  return m;
}

const std::unordered_map<std::string_view, TopicList>& StoreTopics() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, TopicList>();
    for (std::string_view g : SortedGroups()) {
      TopicList& list = (*out)[StoreOfGroup(g)];
      for (const TopicTarget& t : TopicMarks().at(g)) AddOnce(list, t.topic);
    }
    for (auto& [_, list] : *out) SortByContract(list);
    return out;
  }();
  return *m;
}

const TopicList& StoreTopicsOf(std::string_view store) {
  auto it = StoreTopics().find(store);
  return it == StoreTopics().end() ? kEmptyList : it->second;
}

const std::unordered_map<std::string_view, TopicList>& StoreInputs() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, TopicList>();
    for (std::string_view g : SortedGroups()) {
      auto it = GroupInputs().find(g);
      if (it == GroupInputs().end()) continue;
      TopicList& list = (*out)[StoreOfGroup(g)];
      for (std::string_view in : it->second) AddOnce(list, in);
    }
    return out;
  }();
  return *m;
}

const std::vector<TopicEdge>& DerivedTopicEdges() {
  static const auto* edges = new std::vector<TopicEdge>(MakeEdges());
  return *edges;
}

const std::unordered_map<std::string_view, TopicList>& DerivedFrom() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, TopicList>();
    for (const TopicEdge& e : DerivedTopicEdges())
      for (std::string_view src : e.from)
        for (std::string_view t : e.to) AddOnce((*out)[src], t);
    return out;
  }();
  return *m;
}

const TopicList& DerivedFromOf(std::string_view source) {
  auto it = DerivedFrom().find(source);
  return it == DerivedFrom().end() ? kEmptyList : it->second;
}

const std::vector<MemoInput>& MemoInputs() {
  static const auto* rows = new std::vector<MemoInput>(MakeMemoInputs());
  return *rows;
}

const std::unordered_map<std::string_view, TopicList>& MemoTopicsOf() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, TopicList>();
    for (const MemoInput& in : MemoInputs()) (*out)[in.name] = in.topics;
    return out;
  }();
  return *m;
}

const std::vector<TopicList>& BuildUnits() {
  static const std::vector<TopicList> units = {
      {"runtimes"},
      {"spend"},
      {"outputs"},
      {"messages"},
      {"agents", "sessions"},
      {"watch"},
      {"health"},
      {"definitions"},
      {"runs", "flowcharts", "work", "plans", "mirel", "explorations"},
      {"onboard"},
      {"team"},
      {"scopes"},
      {"workspaces"},
      {"arrival"},
      {"repository_maps"},
      {"scratchpad"},
  };
  return units;
}

size_t UnitOf(std::string_view topic) {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < BuildUnits().size(); ++i)
      for (std::string_view t : BuildUnits()[i]) (*out)[t] = i;
    return out;
  }();
  auto it = m->find(topic);
  return it == m->end() ? 0 : it->second;
}

const NameSet& InteractiveLane() {
  static const NameSet s = {"runtimes", "messages", "outputs", "agents", "sessions", "watch",
                            "runs", "work", "flowcharts", "scopes", "workspaces", "scratchpad",
                            "repository_maps", "plans", "mirel", "explorations"};
  return s;
}

const TopicList& RowRepoReaders() {
  static const TopicList l = {"agents", "sessions", "outputs", "runs", "flowcharts",
                              "work", "onboard", "scopes", "workspaces", "arrival"};
  return l;
}

const TopicList& IndexReaders() {
  static const TopicList l = {"health", "spend", "agents", "sessions", "outputs", "runs",
                              "flowcharts"};
  return l;
}

const TopicList& SampleReaders() {
  static const TopicList l = {"health", "spend", "agents", "sessions", "runs", "flowcharts"};
  return l;
}

const TopicList& GatherReaders() {
  static const TopicList l = {"outputs", "work", "arrival", "plans", "mirel", "explorations"};
  return l;
}

const NameSet& RowsReadByBook() {
  static const NameSet s = {"outputs", "messages"};
  return s;
}

const std::unordered_map<std::string_view, NameSet>& EnrichNotInputs() {
  static const std::unordered_map<std::string_view, NameSet> m = {
      {"scratchpad",
       {"registry.scratchpad_setting", "registry.scratchpad_items", "registry.scratchpad_mark",
        "registry.scratchpad_unmark", "registry.scratchpad_seen"}}};
  return m;
}

bool EnrichIgnores(std::string_view topic, std::string_view group) {
  auto it = EnrichNotInputs().find(topic);
  return it != EnrichNotInputs().end() && it->second.contains(group);
}

const NameSet& ScratchGateGroups() {
  static const NameSet s = {"registry.scratchpad_setting"};
  return s;
}

const NameSet& IndexGroups() {
  static const NameSet s = {"registry.transcript", "registry.transcripts_dropped",
                            "registry.usage_pruned", "registry.transcripts_imported"};
  return s;
}

uint64_t HashOfText(std::string_view text) {
  std::string enc;
  json::AppendString(enc, text);
  enc.push_back('\0');
  return Fnv1a64(enc);
}

uint64_t SpoolUnsettled() {
  static const uint64_t v = HashOfText("file:spool unsettled");
  return v;
}

}  // namespace kesh::engine
