/*
 * Prints the retirement notice for the bare verb and carries out the removal for "remove". A
 * removal runs in a fixed order: the config is loaded, a one-shot engine is opened, the old
 * threads are moved with a line for each, the repositories are gathered, and their record folders
 * are deleted one by one. Each deletion hands back an outcome that the runner folds into the exit
 * code and the closing advice, so a failure in one repository does not stop the next.
 */
#include "cli/agent/missions_verb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/os/remove_tree.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/features.h"
#include "daemon/oneshot.h"
#include "daemon/progress.h"
#include "engine/engine.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "missions/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/canonical_repo.h"
#include "repos/scratch.h"
#include "selfreport/notes.h"
#include "selfreport/resolve.h"
#include "topics/messages/upkeep.h"

namespace kesh::cli {

namespace {

// Every repository a registry session worked in, and the one holding the
// current folder (a scratch folder included), each once, in byte order.
std::set<std::string> RemovalRepositories(const config::Config& cfg) {
  std::set<std::string> repos;
  std::shared_ptr<const registry::State> st = registry::Registry::ReadSnapshotOf(cfg.StateDir);
  // Without a registry snapshot the sessions add nothing, and only the current folder below can
  // still give a repository.
  if (st) {
    for (const auto& [id, s] : st->Sessions) {
      if (!s || s->Cwd.empty() || outputs::IsScratch(s->Cwd)) continue;
      repos.insert(outputs::CanonicalRepo(s->Cwd));
    }
  }
  if (Result<std::string> cwd = path::Getwd()) repos.insert(outputs::CanonicalRepo(*cwd));
  // An empty entry must not reach RemoveRecords, where the joined path would no longer begin at a
  // repository. Dropping it also lets the caller's check for an empty set work.
  repos.erase("");
  return repos;
}

// Three outcomes, because an absent folder is neither success nor failure: kDone brings the
// closing advice, kFailed brings exit code 1, and kNone changes neither.
enum class Removed { kNone, kDone, kFailed };

// One repository's records: reported on standard output, failures on
// standard error.
Removed RemoveRecords(const std::string& repo) {
  const std::string dir = path::Join(repo, std::string(missions::kMissionsDir));
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link to a folder would pass as a folder and the
  // link check below could never be true.
  if (::lstat(dir.c_str(), &st) != 0) {
    // This also covers a repository that has itself been deleted since a session worked in it:
    // nothing to remove, so not a failure.
    if (errno == ENOENT) {
      Put(stdout, repo + ": no mission records\n");
      return Removed::kNone;
    }
    Put(stderr, fmt::format("{}: could not read {}: {}\n", repo, dir, PathError("lstat", dir, errno).text()));
    return Removed::kFailed;
  }
  // A linked folder is refused like a file: removing through it would reach
  // outside the repository.
  if (S_ISLNK(st.st_mode)) {
    Put(stderr, fmt::format("{}: could not read {}: it is a symbolic link, not a folder\n", repo, dir));
    return Removed::kFailed;
  }
  // No system call has failed at this point, so ENOTDIR is supplied by hand to give the line an
  // error text.
  if (!S_ISDIR(st.st_mode)) {
    Put(stderr, fmt::format("{}: could not read {}: {}\n", repo, dir,
                            PathError("open", dir, ENOTDIR).text()));
    return Removed::kFailed;
  }
  // The names are read before the removal because the success line lists them and they are gone
  // afterwards. If the listing fails, nothing has been deleted yet.
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  if (!entries) {
    Put(stderr, fmt::format("{}: could not read {}: {}\n", repo, dir, entries.error().text()));
    return Removed::kFailed;
  }
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  if (Status gone = RemoveTree(dir); !gone) {
    Put(stderr, fmt::format("{}: could not remove {}: {}\n", repo, dir, gone.error().text()));
    return Removed::kFailed;
  }
  // The entries are whatever a clone brought: written with their control
  // characters visible.
  Put(stdout, fmt::format("{}: removed .kesh/missions/ — {} record(s): {}\n", repo, names.size(),
                          VisibleControls(Join(names, ", "))));
  return Removed::kDone;
}

}  // namespace

int RunMissions(const std::vector<std::string>& args) {
  // Any other first word falls through to the notice and exit code 0.
  if (!args.empty() && args[0] == "remove")
    return runMissionsRemove(std::vector<std::string>(args.begin() + 1, args.end()));
  if (StopAfterParse()) return 0;
  std::string text(MissionRetiredText());
  text += '\n';
  Put(stdout, text);
  return 0;
}

int runMissionsRemove(const std::vector<std::string>&) {
  // Checked before the engine is opened, so a run that stops after parsing moves no thread and
  // deletes no folder.
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  // A plain engine, not the report verbs' prepared one: that one moves the
  // threads while it warms and keeps no word of what it moved.
  daemon::OneShot one(engine::Engine::New(cfg, daemon::WithFeatures()),
                      daemon::MakeProgressSink(false, 2));
  // The threads are moved before the repositories are looked up, so they are moved even when the
  // run then finds no repository to clean.
  for (const messaging::Migrated& m : topics::messages::MigrateThreads(one.engine())) {
    if (!m.Agent.empty()) {
      Put(stdout, fmt::format("thread {} → {}'s conversation\n", VisibleControls(m.Mission),
                              VisibleControls(m.Agent)));
    } else {
      Put(stdout, fmt::format("thread {} names no agent Kesh can map — kept as an earlier "
                              "conversation\n",
                              VisibleControls(m.Mission)));
    }
  }
  const std::set<std::string> repos = RemovalRepositories(cfg);
  if (repos.empty()) {
    Put(stdout,
        "no repositories known — run this from inside a repo, or after the daemon has seen your "
        "sessions\n");
    one.Close();
    return 0;
  }
  // Both flags stay set once set. With the outcomes kDone, kFailed and kNone the advice is printed
  // and the exit code is 1.
  bool failed = false, removed = false;
  for (const std::string& repo : repos) {
    const Removed r = RemoveRecords(repo);
    failed = failed || r == Removed::kFailed;
    removed = removed || r == Removed::kDone;
  }
  if (removed) {
    Put(stdout,
        "\n"
        "Kesh never runs git on your tree: the deletions are changed files in each\n"
        "repo — commit them with your own git flow so teammates get them on pull.\n"
        "A teammate's older Kesh sees a normal empty missions panel, never an error.\n");
  }
  one.Close();
  return failed ? 1 : 0;
}


// The view points into a string literal, so it stays valid for the whole run.
std::string_view MissionRetiredText() {
  return "missions are retired in this Kesh — the agent is the only noun now.\n"
         "\n"
         "  kesh agents            the same information, agent-keyed: who exists, what\n"
         "                         each is for, its state and its spend\n"
         "  kesh missions remove   delete the committed .kesh/missions/ records from your\n"
         "                         repos (the deletion is left for your own git flow)\n"
         "\n"
         "Work is attributed by the session's agent bind, made at birth. Nothing asks\n"
         "anybody to claim anything any more.";
}

}  // namespace kesh::cli
