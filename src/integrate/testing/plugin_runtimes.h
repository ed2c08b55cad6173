#pragma once
// Both runtimes as a rulebook runner sees them, for tests: what each lists,
// which commands fail, and every command run, written as
// "[<account variable>=<home> ]<runtime> <args…>".

#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "integrate/rulebook_plan.h"

namespace kesh::integrate::fixture {

struct PluginRuntimes {
  std::string claude_list = "[]";
  std::string codex_list = R"({"installed":[]})";
  std::set<std::string> failing;  // command lines that exit 1 saying "Error: it broke"
  std::vector<std::string> calls;

  Runner runner() {
    return [this](const runtimes::Choice& c, const std::vector<std::string>& args) {
      std::string line = c.Name + " " + Join(std::span<const std::string>(args), " ");
      if (!c.Env.empty()) line = c.Env[0] + " " + line;
      calls.push_back(line);
      if (failing.contains(line))
        return RunOutput{"", "Error: it broke\n", Fail(Code::kIoError, "exit status 1")};
      if (args.size() > 1 && args[1] == "list")
        return RunOutput{c.Name == "codex" ? codex_list : claude_list, "", Ok()};
      return RunOutput{"{}", "", Ok()};
    };
  }
};

}  // namespace kesh::integrate::fixture
