// The repositories step (real git checkouts with agent declarations) and
// the plain-files step (the write-consent selection and the workspaces file).

#include <fmt/format.h>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "onboard/selection_file.h"
#include "registry/ids.h"
#include "repos/checkout_resolver.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"
#include "workspaces/store.h"

namespace kesh::statefixture::internal {
namespace {

constexpr std::string_view kRepoNames[] = {"alder", "birch",   "cedar", "dogwood",
                                           "elm",   "fir",     "ginkgo", "hazel"};

constexpr std::chrono::milliseconds kGitDeadline{60000};

}  // namespace

// Whatever the caller's git settings: no system or user configuration, new
// repositories on main, and no repository above the fixture's found.
Status GitIn(const std::string& dir, const std::vector<std::string>& args) {
  KESH_ASSIGN_OR_RETURN(std::string abs, path::Abs(dir));
  gitenv::Command cmd;
  cmd.argv = gitenv::CheckoutArgv("", args);
  cmd.dir = abs;
  cmd.deadline = kGitDeadline;
  cmd.env = gitenv::Env();
  const std::vector<std::string> ours = {
      "GIT_CEILING_DIRECTORIES=" + path::Dir(abs),
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=init.defaultBranch",
      "GIT_CONFIG_VALUE_0=main",
      "HOME=" + dir,
  };
  // A later entry wins: drop the inherited entries of the same names.
  for (const std::string& e : ours) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(cmd.env, [&](const std::string& x) { return HasPrefix(x, name); });
  }
  cmd.env.insert(cmd.env.end(), ours.begin(), ours.end());
  kesh::Result<gitenv::Output> out = gitenv::RunCheckout(cmd);
  if (!out) {
    std::string collected;
    if (const auto* exit = As<gitenv::ExitError>(out.error())) collected = exit->stderr_text;
    return Fail(Error(Code::kUnavailable,
                      fmt::format("git {} in {}: {}: {}", Join(args, " "), dir,
                                  out.error().text(), collected)));
  }
  return Ok();
}

Status Gen::Repositories() {
  const std::vector<std::string> names = AgentNames(static_cast<size_t>(s.Agents));
  std::vector<int64_t> per(static_cast<size_t>(s.Repositories), 0);
  if (!s.AgentsPerRepository.empty()) {
    per = s.AgentsPerRepository;
  } else {
    for (size_t i = 0; i < names.size(); ++i) ++per[i % per.size()];
  }
  size_t next = 0;
  for (int64_t i = 0; i < s.Repositories; ++i) {
    Repo repo;
    repo.name = "fixture-" + std::string(kRepoNames[i % 8]);
    if (i >= 8) repo.name += std::to_string(i);
    repo.dir = path::Join(l.Repos, repo.name);
    for (int64_t k = 0; k < per[static_cast<size_t>(i)] && next < names.size(); ++k)
      repo.agents.push_back(names[next++]);

    KESH_TRY(MakeDirs(path::Join(repo.dir, ".kesh")));
    KESH_TRY(GitIn(repo.dir, {"init", "-q"}));
    KESH_TRY(GitIn(repo.dir, {"remote", "add", "origin",
                              fmt::format("https://github.com/{}/{}.git", kOrganisation, repo.name)}));

    std::string decls =
        "# Synthetic agents written by statefixture. No real agent is named here.\n";
    for (const std::string& name : repo.agents) {
      const std::string charter = ".claude/agents/" + name + ".md";
      const std::string purpose = Text(r, 30, 70, false);
      decls += "\n[[agent]]\n";
      decls += "name = " + Quote(name) + "\n";
      decls += "purpose = " + Quote(purpose) + "\n";
      decls += "kind = \"conversational\"\n";
      decls += "\n[agent.charter]\n";
      decls += "path = " + Quote(charter) + "\n";
      const std::string description = Text(r, 60, 160, true);
      const std::string body = Text(r, 400, 1200, true);
      KESH_TRY(WriteFile(path::Join(repo.dir, charter),
                         "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" +
                             body + "\n"));
    }
    KESH_TRY(WriteFile(path::Join(repo.dir, ".kesh", "agent.toml"), decls));

    std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(repo.dir);
    if (!ref) return Fail(Error(Code::kNotFound, "git could not place " + repo.dir));
    repo.id = ref->id;
    repo.scope = registry::AgentScope(&*ref);
    repo.key = outputs::RepositoryKey(repo.id);
    repos.push_back(std::move(repo));
  }
  return Ok();
}

Status Gen::PlainFiles() {
  const Time at = now - SpanLength() - kHour;
  onboard::Selection sel;
  sel.version = 1;
  sel.asked_at = at;
  sel.asked_by = "repos add";
  for (const Repo& repo : repos) sel.selected.push_back({repo.dir, at, "repos add"});
  KESH_TRY(onboard::SaveSelection(l.StateDir, sel));

  KESH_ASSIGN_OR_RETURN(std::string key, workspaces::MintKey());
  workspaces::Workspace ws;
  ws.Key = key;
  ws.Name = "fixture work";
  for (const Repo& repo : repos) ws.Repositories.push_back(repo.id);
  // One repository stays outside every workspace.
  if (repos.size() >= 3) ws.Repositories.pop_back();
  ws.Created = {at, 0};
  ws.Updated = {at, 0};
  workspaces::Store store;
  store.Version = 1;
  store.Workspaces.push_back(std::move(ws));
  return workspaces::Save(l.StateDir, store);
}

}  // namespace kesh::statefixture::internal
