/*
 * Resolves a loosely written agent name to one registry id, or to an empty string when it fits
 * none or several. newAgentIDs indexes the snapshot once, and each lookup normalises its name
 * through keyOf before searching. The tables hold borrowed agent pointers, so they are only usable
 * while the snapshot lives.
 */
#include "engine/agent_ids.h"

#include "base/strings.h"
#include "registry/ids.h"
#include "work/core/repository.h"

namespace kesh::engine {
namespace {

std::string keyOf(std::string_view name) { return ToLower(registry::AgentName(name)); }

// No agent id can equal it: ids never hold a zero byte.
const std::string kAmbiguous = std::string(1, '\0') + "ambiguous";

}  // namespace

agentIDs newAgentIDs(const registry::State* reg) {
  agentIDs t;
  if (reg == nullptr) return t;
  auto add = [&t](const std::string& key, const registry::Agent* a) {
    auto& e = t.byKey_[key];
    e.count++;
    e.agent = a;
  };
  for (const auto& [id, ptr] : reg->Agents) {
    if (!ptr) continue;
    const registry::Agent* a = ptr.get();
    t.byID_[a->ID] = a;
    const std::string lower = ToLower(a->Name);
    add(lower, a);
    const std::string part = registry::SplitAgentID(a->ID).first;
    // An agent whose name equals its id's name part would otherwise count twice and look shared.
    // The agent agt_solo@x named Lonely adds both lonely and solo.
    if (part != lower) add(part, a);
    t.named_.emplace_back(keyOf(a->Name), a);
  }
  return t;
}

bool agentIDs::knows(std::string_view name) const {
  const std::string key = keyOf(name);
  if (key.empty()) return false;
  auto it = byKey_.find(key);
  return it != byKey_.end() && it->second.count > 0;
}

std::string agentIDs::agentIDForName(std::string_view name) const {
  const std::string key = keyOf(name);
  if (key.empty()) return "";
  auto k = byKey_.find(key);
  const int count = k == byKey_.end() ? 0 : k->second.count;
  const registry::Agent* counted = k == byKey_.end() ? nullptr : k->second.agent;
  auto id = byID_.find(key);
  if (id == byID_.end()) id = byID_.find(std::string(registry::kAgentPrefix) + key);
  if (id != byID_.end()) {
    // An id hit gives way when the key also counts for another agent: with agt_alpha and agt_other
    // both named alpha the count is 2, so the answer is empty.
    if (count == 0 || (count == 1 && counted == id->second)) return id->second->ID;
    return "";
  }
  return count == 1 ? counted->ID : "";
}

std::string agentIDs::agentIDForPair(std::string_view name, std::string_view repo, const RepoOf& repoOf) const {
  if (TrimSpace(repo).empty() || !repoOf) return agentIDForName(name);
  const std::string key = keyOf(name);
  if (key.empty()) return "";
  const registry::Agent* match = nullptr;
  std::string fallback;
  for (const auto& [k, a] : named_) {
    if (k != key) continue;
    const std::string r = repoOf(*a);
    if (TrimSpace(r).empty()) {
      if (fallback.empty()) {
        fallback = a->ID;
      } else if (fallback != a->ID) {
        // The marker differs from each later id, so it stays set. The loop goes on because a
        // repository match still beats it.
        fallback = kAmbiguous;
      }
      continue;
    }
    if (work::SameRepository(r, repo)) {
      if (match != nullptr && match->ID != a->ID) return "";
      match = a;
    }
  }
  if (match != nullptr) return match->ID;
  if (fallback != kAmbiguous) return fallback;
  return "";
}

}  // namespace kesh::engine
