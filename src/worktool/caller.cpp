/*
 * Turns one tool call into a WorkCaller and decides whether that caller may run the action it
 * asked for. resolveWorkCallerAt takes a single registry snapshot, finds the session in it, then
 * the agent bound to that session or credited for a helper, and derives repository, homes,
 * workspaces and filer from those two. The same snapshot is captured for the repository index,
 * which isn't built until isKeshBuiltIn or a short name asks for it. The refusal functions run on
 * the finished caller and look at its session, the reason it was not found, and its agent.
 */
#include "worktool/caller.h"

#include <unistd.h>

#include <set>

#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "onboard/selection_file.h"
#include "platform/dirs.h"
#include "platform/team_machine.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/identify.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"
#include "workspaces/store.h"

namespace kesh::worktool {

namespace {

// Gives an empty string when getcwd fails, for instance when the folder was removed or its path
// does not fit the 4096 bytes.
std::string CallerProcessDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The part of the work tool's arguments the caller requirements read.
struct CallerActionArgs {
  std::string action;
};
KESH_JSON_RECORD(CallerActionArgs, KESH_F(action, "action"));

// Null has three causes: no session, a session bound to nobody, or a binding whose agent the
// registry lacks. Code that must tell the last one apart has to look at AgentID again. The pointer
// belongs to the snapshot, so st must outlive it.
const registry::Agent* BoundAgentOf(const registry::State& st, const registry::Session* s) {
  if (s == nullptr || s->AgentID.empty()) return nullptr;
  return st.FindAgent(s->AgentID);
}

}  // namespace

// Const, yet it writes the mutable index_ on first use. Copies of a caller made after that share
// one index; a copy made earlier builds its own. The reference holds as long as some copy keeps
// the index.
const workbridge::RepositoryIndex& WorkCaller::repositories() const {
  if (!index_) {
    // Calling an empty std::function would throw, so a caller without repos stores an empty index
    // instead.
    index_ = std::make_shared<const workbridge::RepositoryIndex>(
        repos ? repos() : workbridge::RepositoryIndex{});
  }
  return *index_;
}

std::string WorkCaller::shortRepositoryName(std::string_view id) const {
  // Tested before repositories() is touched, so a blank id never causes the index to be built.
  if (TrimSpace(id).empty()) return "";
  return work::ShortRepositoryName(id, repositories().Known);
}

WorkCaller resolveWorkCallerAt(const config::Config& cfg, std::string_view door,
                               const selfreport::Callers& callers, const CallerSeams& seams) {
  WorkCaller c;
  std::shared_ptr<const registry::State> st;
  if (Result<std::shared_ptr<const registry::State>> read = registry::Registry::ReadSnapshotOfChecked(cfg.StateDir)) {
    st = std::move(*read);
  } else {
    // A failed read does not stop resolution: the error text is kept, and the steps below run on
    // an empty state.
    c.unread = read.error().text();
  }
  // From here on st is dereferenced without a check, so it must never stay null.
  if (!st) st = std::make_shared<const registry::State>();
  // This folder only helps to find the session. Cwd and Repository below come from the folder the
  // session recorded.
  const std::string cwd = seams.cwd ? *seams.cwd : CallerProcessDir();

  const selfreport::Resolution found =
      selfreport::ResolveSession(*st, "", cwd, callers, seams.env ? seams.env : platform::ProcessEnv());
  c.Session = found.id;
  // Just these outcomes explain themselves. Any other leaves Unresolved empty, and
  // workCallerRefusalFor then falls back to its general sentence.
  if (found.id.empty()) {
    if (found.how == "env_ended") {
      c.Unresolved = selfreport::EndedEnvSentence(*st, seams.env ? seams.env : platform::ProcessEnv());
    } else if (found.how == "transport_ended") {
      c.Unresolved = "the session this call's runtime names has ended, and nothing live continues it.";
    } else if (HasSuffix(found.how, "_ambiguous")) {
      c.Unresolved = "more than one live session is as near this call (its process tree or its folder), so Kesh "
                     "will not guess which one it came from. Set KESH_SESSION to the ses_… id of yours "
                     "(`kesh sessions` lists them) where the tool server starts.";
    }
  }
  const registry::Session* s = c.Session.empty() ? nullptr : st->FindSession(c.Session);

  const registry::Agent* bound = BoundAgentOf(*st, s);
  // A binding the registry lacks still counts as an agent: agt_Ghost@Far becomes agt_ghost@far.
  // Leaving Agent empty here would make a claim from that session be refused as unbound.
  if (s != nullptr && !s->AgentID.empty()) c.Agent = ToLower(bound != nullptr ? bound->Name : s->AgentID);

  const registry::Agent* credited = nullptr;
  if (!door.empty() && !c.Session.empty()) {
    const Time now = seams.now ? seams.now() : Now();
    // Looking up the note also spends it: resolving the same helper call again finds nothing and
    // yields the session's own agent. Resolve once per tool call and pass the result on.
    std::optional<hooks::SubagentClaim> note =
        selfreport::CallerNote(cfg.StateDir, cfg.CodexSessions, st.get(), c.Session, found.native,
                               selfreport::FirstCaller(callers), door, now);
    credited = selfreport::CreditedAgent(st.get(), s, note);
    if (credited != nullptr) {
      // The credited agent replaces the session's binding, while Session stays the parent's.
      c.Agent = ToLower(credited->Name);
      c.Credited = true;
    }
  }

  if (s != nullptr) {
    c.Cwd = s->Cwd;
    c.Repository = workbridge::RepositoryIDOf(s->Cwd);
    // An empty id can mean that the folder is in no repository or that git failed. placingFailure
    // tells them apart, returning a reason in the second case alone. If no absolute path can be
    // made, the recorded one is asked about.
    if (c.Repository.empty() && !TrimSpace(s->Cwd).empty()) {
      Result<std::string> abs = path::Abs(s->Cwd);
      c.RepositoryUnplaced = workbridge::placingFailure()(abs ? *abs : s->Cwd);
    }
  }

  if (credited != nullptr) {
    // Homes follow the agent the call acts for, so a helper gets its own and not those of its
    // parent's binding.
    c.Homes = workbridge::AgentHomes(st.get(), credited->ID);
  } else if (s != nullptr && !s->AgentID.empty()) {
    c.Homes = workbridge::AgentHomes(st.get(), s->AgentID);
  }

  // Fence and workspace names are looked up by repository, so without one both stay empty.
  if (!c.Repository.empty()) {
    c.Fence = workspaces::MembershipFrom(cfg.StateDir, c.Repository);
    c.Workspaces = workspaces::NamesFrom(cfg.StateDir, c.Repository);
  }

  c.Filer = filerProvenance(cfg.StateDir, s, credited != nullptr ? credited : bound, c.Repository);

  // The index is built over this call's snapshot; the session is looked up
  // again there, so the function holds no pointer of its own.
  c.repos = [st, dir = cfg.StateDir, id = c.Session] {
    // Runs after resolution has returned, hence the captures by value: the shared pointer keeps
    // the snapshot alive, and the session is carried as an id.
    workbridge::RepositoryIndex idx = workbridge::DeclaringRepositories(st.get());
    idx.AddCheckouts(indexCheckouts(dir, st.get(), id.empty() ? nullptr : st->FindSession(id)));
    return idx;
  };
  return c;
}

// False unless caller.Agent names this very built-in. A plain "mirel" is then still false where
// the caller's repository declares its own mirel, and true in any other repository or in none.
bool isKeshBuiltIn(std::string_view name, const WorkCaller& caller) {
  const builtins::Agent* b = builtins::Of(caller.Agent);
  if (b == nullptr || b->Name != name) return false;
  // The spelled-out prefix settles the matter before the index is built, even where the repository
  // declares an agent of that name.
  if (EqualFold(TrimSpace(caller.Agent), "kesh-" + std::string(b->Name))) return true;
  const workbridge::RepositoryIndex& idx = caller.repositories();
  auto it = idx.Declaring.find(workbridge::LaneOf(name));
  if (it != idx.Declaring.end()) {
    for (const std::string& repo : it->second)
      if (work::SameRepository(repo, caller.Repository)) return false;
  }
  return true;
}

std::vector<std::string> indexCheckouts(const std::string& state_dir, const registry::State* st,
                                        const registry::Session* session) {
  std::vector<std::string> out;
  std::set<std::string> listed;
  // The session's own folder is listed without the here-skill test that the other folders must
  // pass.
  if (session != nullptr) {
    std::string own(TrimSpace(session->Cwd));
    if (!own.empty()) {
      listed.insert(own);
      out.push_back(std::move(own));
    }
  }

  std::vector<std::string> candidates;
  std::shared_ptr<const workspaces::Store> ws;
  if (!state_dir.empty()) {
    if (auto got = workspaces::LoadCached(state_dir); got) ws = *got;
  }
  const bool ws_loaded = ws != nullptr;
  if (ws_loaded) {
    // Candidates are gathered unfiltered; their order here decides the order of the result.
    std::vector<std::string> added = ws->MemberCheckouts({}, workbridge::RepositoryIDOf);
    candidates.insert(candidates.end(), added.begin(), added.end());
  }
  if (!state_dir.empty()) {
    if (Result<std::shared_ptr<const onboard::Selection>> sel = onboard::LoadSelectionCached(state_dir);
        sel && *sel) {
      for (const onboard::Confirmed& c : (*sel)->selected) candidates.push_back(c.path);
      if (ws_loaded) {
        std::vector<std::string> seen;
        for (const onboard::SeenRepo& r : (*sel)->seen)
          if (workbridge::KeepsHereSkill(r.path)) seen.push_back(r.path);
        // Only the seen folders whose repository is a workspace member.
        for (const std::string& f : ws->MemberCheckouts(seen, workbridge::RepositoryIDOf))
          candidates.push_back(f);
      }
    }
  }
  if (st != nullptr) {
    for (const auto& [_, s] : st->Sessions)
      if (s && !s->RuntimeReportedEnd()) candidates.push_back(s->Cwd);
  }

  // Folders are compared trimmed, so " /a " and "/a" count once. The set is consulted before
  // KeepsHereSkill, sparing a second check of a folder already listed.
  for (const std::string& raw : candidates) {
    std::string folder(TrimSpace(raw));
    if (folder.empty() || listed.contains(folder)) continue;
    if (!workbridge::KeepsHereSkill(folder)) continue;
    listed.insert(folder);
    out.push_back(std::move(folder));
  }
  return out;
}

std::string repositoryIDOf(const std::string& folder) { return workbridge::RepositoryIDOf(folder); }

std::function<std::string(const std::string& folder)>& resolveScratchpadRepository() {
  static std::function<std::string(const std::string&)> fn = repositoryIDOf;
  return fn;
}

// The order of the tests decides: a plugins folder inside a repository gives "plugin", and a
// repository under the home folder gives "repository", not "user".
std::string definitionOf(const registry::Agent* agent) {
  if (agent == nullptr) return "unknown";
  const std::string_view declared_in = TrimSpace(agent->DeclaredIn);
  if (declared_in.empty()) return agent->Declared ? "unknown" : "session";
  if (builtins::OfCharter(declared_in) != nullptr) return "plugin";
  const std::string clean = path::Clean(declared_in);
  // Compares whole path elements: "/x/plugins/y/agent.toml" yields "", "x", then "plugins" and
  // stops, while "my-plugins" would not match.
  for (size_t start = 0; start <= clean.size();) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) break;  // the last element is the file
    if (std::string_view(clean).substr(start, slash - start) == "plugins") return "plugin";
    start = slash + 1;
  }
  if (!workbridge::RepositoryIDOf(path::Dir(clean)).empty()) return "repository";
  const std::string home = platform::HomeDir();
  // The added slash keeps a home of /home/a from matching /home/ab.
  if (!TrimSpace(home).empty() && HasPrefix(clean, path::Clean(home) + "/")) return "user";
  return "unknown";
}

std::string runtimeWord(std::string_view runtime) {
  const std::string_view r = TrimSpace(runtime);
  if (r == "claude_code") return "claude";
  return std::string(r);
}

work::Provenance filerProvenance(const std::string& state_dir, const registry::Session* session,
                                 const registry::Agent* agent, const std::string& repository) {
  work::Provenance p;
  p.Repository = repository;
  p.Runtime = session != nullptr ? runtimeWord(session->Runtime) : "";
  static const std::set<std::string> kWords = {"repository", "user", "plugin", "session", "unknown"};
  p.Definition = definitionOf(agent);
  // definitionOf's five words are all in the set. A word added there must be added here too, or it
  // is filed as "unknown".
  if (!kWords.contains(p.Definition)) p.Definition = "unknown";
  p.Machine = machineIDOf() ? machineIDOf()(state_dir) : "";
  return p;
}

std::function<std::string(const std::string& state_dir)>& machineIDOf() {
  static std::function<std::string(const std::string&)> fn = [](const std::string& state_dir) {
    return platform::MachineID(state_dir);
  };
  return fn;
}

std::optional<std::string> workCallerRefusal(const WorkCaller& caller, std::string_view arguments) {
  std::string action;
  // Empty arguments count as {}. Text that does not decode leaves the action empty, so only the
  // missing session can then cause a refusal.
  if (Result<CallerActionArgs> a = json::Decode<CallerActionArgs>(arguments.empty() ? "{}" : arguments))
    action = a->action;
  return workCallerRefusalFor(caller, action);
}

std::optional<std::string> workCallerRefusalFor(const WorkCaller& caller, std::string_view action) {
  // A missing session refuses every action, so it is tested before the agent and the action.
  if (caller.Session.empty()) {
    if (!caller.Unresolved.empty()) {
      return "Kesh could not work out which session this call came from, so it has nothing to record the "
             "work against: " + caller.Unresolved;
    }
    // identify needs a session too: the variable is what a tool server
    // without one can be given.
    return "Kesh could not work out which session this call came from, so it has nothing to "
           "record the work against. Start the session with `kesh run <agent>`, or set KESH_SESSION "
           "to its ses_… id (`kesh sessions` lists them) where the tool server starts.";
  }
  if (!caller.Agent.empty()) return std::nullopt;
  const std::string a = ToLower(TrimSpace(action));
  std::string sentence;
  if (a == "claim") {
    sentence = "a claim needs an agent to be FOR, and this session is not bound to one — start it "
               "with `kesh run <agent>` or --agent.";
  } else if (a == "reroute") {
    sentence = "a reroute needs an agent to relay it, and this session is not bound to one — start "
               "it with `kesh run <agent>` or --agent. Nothing was moved.";
  } else if (a == "fold") {
    sentence = "a fold needs an agent to act for, and this session is not bound to one — start it "
               "with `kesh run <agent>` or --agent. Nothing was folded.";
  } else {
    // Other actions, such as create, need a session but no agent.
    return std::nullopt;
  }
  return sentence + " Or name yourself with the `identify` tool. " +
         "You may still create work for another agent from here.";
}

}  // namespace kesh::worktool
