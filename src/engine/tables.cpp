#include "engine/tables.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "engine/marks.h"
#include "wire/snapshot.h"

namespace kesh::engine {
namespace {

void AddOnce(TopicList& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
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

const TopicList kEmptyList;

}  // namespace

// The snapshot's own field table gives the contract's order.
std::span<const std::string_view> TopicNames() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string_view>();
    for (const wire::TopicField& f : wire::TopicTable()) v->push_back(f.key);
    return v;
  }();
  return *names;
}

std::optional<size_t> TopicIndex(std::string_view topic) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    std::span<const std::string_view> names = TopicNames();
    for (size_t i = 0; i < names.size(); ++i) m->emplace(names[i], i);
    return m;
  }();
  auto it = index->find(topic);
  if (it == index->end()) return std::nullopt;
  return it->second;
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

const std::unordered_map<std::string_view, TopicList>& StoreInputs() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, TopicList>();
    std::vector<std::string_view> groups;
    for (const auto& [g, _] : GroupInputs()) groups.push_back(g);
    std::sort(groups.begin(), groups.end());
    for (std::string_view g : groups) {
      auto it = GroupInputs().find(g);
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
