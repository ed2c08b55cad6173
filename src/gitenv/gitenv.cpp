#include "gitenv/gitenv.h"

#include <unistd.h>

#include <string_view>

#include "base/strings.h"

extern char** environ;

namespace kesh::gitenv {

std::vector<std::string> Scrub(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view name = entry;
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    bool drop = name.size() >= 4 && name.substr(0, 4) == "GIT_";
    for (const char* keep : kKeptGitVars)
      if (name == keep) drop = false;
    if (!drop) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> Env() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Scrub(entries);
}

std::vector<std::string> CheckoutArgv(const std::string& folder, const std::vector<std::string>& args,
                                      const std::string& program) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 5);
  argv.push_back(program);
  for (const char* a : kGuardArgs) argv.emplace_back(a);
  if (!folder.empty()) {
    argv.emplace_back("-C");
    argv.push_back(folder);
  }
  for (const std::string& a : args) argv.push_back(a);
  return argv;
}

std::vector<std::string> CheckoutEnv() {
  std::vector<std::string> env = Env();
  for (const char* e : {"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0"}) env.emplace_back(e);
  return env;
}

Error Classify(Error err) {
  const ExitError* exit = As<ExitError>(err);
  if (exit != nullptr && exit->stderr_text.find("not a git repository") != std::string::npos)
    return Error(kErrNotARepository).WithCause(std::move(err));
  return err;
}

Status Classify(Status st) {
  if (st) return st;
  return Fail(Classify(std::move(st).error()));
}

std::string Toplevel(const std::string& folder, const Runner& run) {
  Command cmd;
  // The folder may come from outside input (a transcript, a session's
  // working folder).
  cmd.argv = CheckoutArgv(folder, {"rev-parse", "--show-toplevel"});
  cmd.env = CheckoutEnv();
  cmd.deadline = kToplevelDeadline;
  Result<Output> got = run(cmd);
  if (!got) return {};
  return std::string(TrimSpace(got->out));
}

}  // namespace kesh::gitenv
