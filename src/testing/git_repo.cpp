#include "testing/git_repo.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/process.h"

namespace kesh::testing {

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  return Git(dir, args, {});
}

std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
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
    for (size_t i = 5; i < argv.size(); ++i) line += " " + argv[i];
    throw std::runtime_error("git" + line + " failed: " + r.err);
  }
  return r.out;
}

void InitRepo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
}

}  // namespace kesh::testing
