/*
 * Runs git for tests in a fixed environment and builds repositories whose settings point at marker
 * scripts. Each script appends its own name to the marks file and fails, so a test can read there
 * which configured programs git started. PlantConfiguredPrograms covers hooks, filters, pagers and
 * similar settings, PlantLazyFetch the fetch of a missing object. Both need an existing
 * repository, such as InitRepo makes, and do their commits before the scripts are configured.
 */
#include "testing/git_repo.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::testing {

// Leaves the repository with failing hooks in force: a later plain commit through Git is stopped
// by the planted pre-commit hook, and Git throws.
void PlantConfiguredPrograms(const std::string& repo, const std::string& scripts, const std::string& marks) {
  std::filesystem::create_directories(scripts + "/hooks");
  std::filesystem::create_directories(repo + "/.git/hooks");
  auto script = [&](const std::string& path, const std::string& kind) {
    // The marks path stands in single quotes, so it may hold spaces but no single quote.
    WriteFile(path, "#!/bin/sh\necho " + kind + " >> '" + marks + "'\nexit 1\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  WriteFile(repo + "/a.txt", "alpha\n");
  WriteFile(repo + "/b.dat", "bravo\n");
  WriteFile(repo + "/.gitattributes", "*.txt filter=mark diff=mark\n*.dat filter=proc diff=cmd\n");
  // The attributes already name the filters, but no filter has a command yet, so this add and
  // commit run none of the scripts.
  Git(repo, {"add", "a.txt", "b.dat", ".gitattributes"});
  Git(repo, {"commit", "-q", "-m", "files"});
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "post-merge", "pre-push", "post-rewrite",
                           "reference-transaction", "post-index-change", "pre-auto-gc", "fsmonitor-watchman",
                           "push-to-checkout", "pre-rebase", "commit-msg", "prepare-commit-msg"}) {
    // Planted in both places under different names, since core.hooksPath below makes git look
    // there instead of in .git/hooks; the mark tells which of the two ran.
    script(repo + "/.git/hooks/" + hook, std::string("hook-") + hook);
    script(scripts + "/hooks/" + hook, std::string("hooks-path-") + hook);
  }
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"filter.mark.clean", "filter-clean"},
      {"filter.mark.smudge", "filter-smudge"},
      {"filter.proc.process", "filter-process"},
      {"diff.external", "diff-external"},
      {"diff.mark.textconv", "textconv"},
      {"diff.cmd.command", "diff-command"},
      {"core.fsmonitor", "fsmonitor"},
      {"core.pager", "pager"},
      {"pager.status", "pager-status"},
      {"pager.log", "pager-log"},
      {"core.editor", "editor"},
      {"sequence.editor", "sequence-editor"},
      {"credential.helper", "credential-helper"},
      {"core.askPass", "askpass"},
      {"core.sshCommand", "ssh-command"},
      {"remote.origin.uploadpack", "upload-pack"},
      {"gpg.program", "gpg"},
      {"gpg.ssh.program", "gpg-ssh"},
  };
  // Paths go into the settings unquoted, and git hands several of these values to a shell, so the
  // scripts folder's path should hold no spaces.
  for (const auto& [key, kind] : settings) Git(repo, {"config", key, script(scripts + "/" + kind, kind)});
  Git(repo, {"config", "core.hooksPath", scripts + "/hooks"});
  // Makes git log check signatures, which is what brings in the gpg programs for signed commits.
  Git(repo, {"config", "log.showSignature", "true"});
  Git(repo, {"config", "remote.origin.url", "ssh://git@example.invalid/x.git"});
  // The same content with a new time: git must hash the files again.
  for (const char* f : {"/a.txt", "/b.dat"}) {
    const auto path = std::filesystem::path(repo + f);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  }
}

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  return Git(dir, args, {});
}

std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // The user's and the system's git settings are shut out and the identity is fixed, so commits
  // work the same on any machine. Just PATH is taken from the caller.
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + dir,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_AUTHOR_NAME=Test",
      "GIT_AUTHOR_EMAIL=test@example.com",
      "GIT_COMMITTER_NAME=Test",
      "GIT_COMMITTER_EMAIL=test@example.com",
      "GIT_TERMINAL_PROMPT=0",
  };
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  ProgramResult r = RunProgram(argv, env);
  if (r.exit_code != 0) {
    std::string line;
    // Skips the five fixed arguments before the caller's own: a failed {"add", "a.txt"} reads "git
    // add a.txt failed: " and git's error output.
    for (size_t i = 5; i < argv.size(); ++i) line += " " + argv[i];
    throw std::runtime_error("git" + line + " failed: " + r.err);
  }
  return r.out;
}

// Removes the tree of HEAD from the object store and names two promisor remotes, so a git command
// that needs the tree tries to fetch it and starts a marker script. The scripts fail, so the tree
// stays missing.
void PlantLazyFetch(const std::string& repo, const std::string& scripts, const std::string& marks) {
  std::filesystem::create_directories(scripts);
  auto script = [&](const std::string& kind) {
    const std::string path = scripts + "/" + kind;
    WriteFile(path, "#!/bin/sh\necho " + kind + " >> '" + marks + "'\nexit 1\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  WriteFile(repo + "/lazy.txt", "fetched when missing\n");
  Git(repo, {"add", "lazy.txt"});
  Git(repo, {"commit", "-q", "-m", "lazy"});
  std::string tree = Git(repo, {"rev-parse", "HEAD^{tree}"});
  while (!tree.empty() && (tree.back() == '\n' || tree.back() == '\r')) tree.pop_back();
  // A loose object lies under the first two digits of its hash: ab12... is objects/ab/12.... The
  // hash must be asked for before this, and its line feed trimmed, or the path would not match.
  std::filesystem::remove(repo + "/.git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
  // An ext:: address runs the rest as a command, and the near remote's upload-pack is a script
  // too. Git refuses ext by default, so without the protocol settings that script would never
  // start.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"core.repositoryformatversion", "1"},
      {"extensions.partialClone", "lazy"},
      {"remote.lazy.promisor", "true"},
      {"remote.lazy.url", "ext::" + script("lazy-ext")},
      {"remote.near.promisor", "true"},
      {"remote.near.url", repo},
      {"remote.near.uploadpack", script("lazy-upload-pack")},
      {"protocol.ext.allow", "always"},
      {"protocol.file.allow", "always"},
      {"protocol.allow", "always"},
  };
  for (const auto& [key, value] : settings) Git(repo, {"config", key, value});
}

void InitRepo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q"});
  // The empty commit gives HEAD something to point at, which commands such as rev-parse HEAD need.
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
}

}  // namespace kesh::testing
