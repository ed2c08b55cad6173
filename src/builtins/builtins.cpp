#include "builtins/builtins.h"

#include <sys/stat.h>

#include <array>

#include "base/path.h"
#include "base/strings.h"

namespace kesh::builtins {
namespace {

constexpr std::array<Agent, 5> kAgents = {{
    {kProjectManager,
     "project manager — drafts a project plan with you, proposes who takes each step, and files "
     "the tasks when you say go; starts no agent",
     "conversational", "agents/mirel.md", "agents/mirel/icon.svg", "agents/mirel/flowchart.json",
     "drafts plans",
     "When your owner wants work planned across several agents, tell them to run `kesh run "
     "mirel`; never start it yourself.",
     false, false},
    {"wrenfold",
     "product explorer — thinks a product idea through with you over sittings, keeps one "
     "document, and hands a plan to mirel when you say so; starts no agent",
     "conversational", "agents/wrenfold.md", "agents/wrenfold/icon.svg",
     "agents/wrenfold/flowchart.json", "explores ideas",
     "When your owner wants to think a product idea through before it is planned, tell them to "
     "run `kesh run wrenfold`; never start it yourself.",
     false, false},
    {"ravnmark",
     "agent builder — builds one worker agent for this repository with you, from what the "
     "repository says about itself and a short interview, through one pull request you merge; "
     "starts no agent",
     "conversational", "agents/ravnmark.md", "agents/ravnmark/icon.svg",
     "agents/ravnmark/flowchart.json", "builds worker agents",
     "When your owner wants a worker agent built, tell them to run `kesh run ravnmark`; never "
     "start it yourself.",
     true, false},
    {"kesh-setup",
     "repository setup — takes this repository from no plan to a first plan with you in one "
     "sitting, through one pull request you merge; starts no agent",
     "conversational", "agents/kesh-setup.md", "agents/kesh-setup/icon.svg",
     "agents/kesh-setup/flowchart.json", "sets up a repository",
     "When your owner wants Kesh set up in a repository, tell them to run `kesh run "
     "kesh-setup`; never start it yourself.",
     false, false},
    {"kesh-coordinator",
     "coordinator — runs a plan in motion: takes its next ready step, starts one worker for it "
     "as a helper, and says every start, stop and wait out loud; decides nothing in Mirel's "
     "place and merges nothing",
     "conversational", "agents/kesh-coordinator.md", "agents/kesh-coordinator/icon.svg",
     "agents/kesh-coordinator/flowchart.json", "runs a plan's steps",
     "When your owner wants a plan's steps run without starting each agent by hand, tell them "
     "to run `kesh run coordinator P-n`; never start it yourself.",
     false, true},
}};

constexpr std::string_view kPrefix = "kesh-";

// Built once, before the first lookup by path, whatever the order in which
// static initialisers run.
const std::array<std::string, 5>& CharterTails() {
  static const std::array<std::string, 5> tails = [] {
    std::array<std::string, 5> t;
    for (size_t i = 0; i < kAgents.size(); ++i)
      t[i] = "/kesh-protocol/" + std::string(TrimPrefix(kAgents[i].Charter, "/"));
    return t;
  }();
  return tails;
}

std::string Key(std::string_view name) { return ToLower(TrimSpace(name)); }

const Agent* NamedKey(std::string_view key) {
  for (const Agent& a : kAgents)
    if (a.Name == key) return &a;
  return nullptr;
}

const Agent* OfKey(std::string_view key) {
  if (const Agent* a = NamedKey(key)) return a;
  if (HasPrefix(key, kPrefix)) return NamedKey(key.substr(kPrefix.size()));
  return nullptr;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string JoinIfBoth(std::string_view dir, std::string_view rel) {
  if (dir.empty() || rel.empty()) return {};
  return path::Join(dir, rel);
}

}  // namespace

std::string Agent::CharterIn(std::string_view plugin_dir) const {
  return path::Join(plugin_dir, Charter);
}
std::string Agent::GlyphIn(std::string_view plugin_dir) const {
  return JoinIfBoth(plugin_dir, Glyph);
}
std::string Agent::ChartIn(std::string_view plugin_dir) const {
  return JoinIfBoth(plugin_dir, Chart);
}
std::string Agent::Renamed() const { return std::string(kPrefix) + std::string(Name); }
std::string Agent::HereSkill() const { return std::string(Name) + "-here"; }
std::string Agent::HereSkillRel() const {
  return path::Join(".claude", "skills", HereSkill(), "SKILL.md");
}
std::string Agent::HereSkillIn(std::string_view repo) const {
  return path::Join(repo, HereSkillRel());
}
bool Agent::HasHereSkill(std::string_view repo) const {
  struct stat st;
  if (::stat(HereSkillIn(repo).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool Local::IsRenamed() const { return agent != nullptr && Name != agent->Name; }

std::string Local::NoTaskStep() const {
  std::string out = Name;
  out += ' ';
  if (agent != nullptr) out += agent->Instead;
  out += "; it takes no task step.";
  return out;
}

std::string Local::NotRetirable() const {
  return Name + " is built into Kesh for every repository; it cannot be retired or untracked.";
}

std::span<const Agent> Agents() { return kAgents; }

const Agent* Named(std::string_view name) { return NamedKey(Key(name)); }
const Agent* Of(std::string_view name) { return OfKey(Key(name)); }
bool IsName(std::string_view name) { return Named(name) != nullptr; }

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Agent& a : kAgents) out.emplace_back(a.Name);
  return out;
}

std::optional<Local> LocalOf(std::string_view name) {
  std::string key = Key(name);
  const Agent* a = OfKey(key);
  if (a == nullptr) return std::nullopt;
  return Local{a, std::move(key)};
}

std::vector<Local> Here(const std::function<bool(std::string_view)>& has) {
  std::vector<Local> out;
  for (const Agent& a : kAgents) {
    if (!has(a.Name)) {
      out.push_back(Local{&a, std::string(a.Name)});
      continue;
    }
    std::string renamed = a.Renamed();
    if (!has(renamed)) out.push_back(Local{&a, std::move(renamed)});
  }
  return out;
}

const Agent* OfCharter(std::string_view declared_in) {
  if (declared_in.empty()) return nullptr;
  const auto& tails = CharterTails();
  for (size_t i = 0; i < kAgents.size(); ++i)
    if (HasSuffix(declared_in, tails[i])) return &kAgents[i];
  return nullptr;
}

bool IsCharter(std::string_view declared_in) { return OfCharter(declared_in) != nullptr; }

const Agent* LineageOf(std::string_view declared_in, std::string_view charter_ref) {
  if (const Agent* a = OfCharter(declared_in)) return a;
  // A repository's own declaration has no built-in lineage, whatever charter
  // it points at.
  if (!IsBlank(declared_in)) return nullptr;
  return OfCharter(charter_ref);
}

std::pair<std::string, bool> DeclaringDir(std::string_view declared_in) {
  if (IsCharter(declared_in)) return {std::string(), true};
  if (!IsBlank(declared_in)) return {path::Dir(declared_in), false};
  return {std::string(), false};
}

std::string PluginSkill(std::string_view name) {
  return path::Join("skills", name, "SKILL.md");
}

std::vector<std::string> Teachings() {
  std::vector<std::string> out;
  for (const Agent& a : kAgents) out.emplace_back(a.Teach);
  return out;
}

}  // namespace kesh::builtins
