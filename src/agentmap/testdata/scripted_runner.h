#pragma once
// A runner that answers from a script and records every prompt it is given;
// past the script it fails.

#include <string>
#include <string_view>
#include <vector>

#include "agentmap/runner.h"

namespace kesh::agentmap::testdata {

struct Scripted {
  std::vector<std::string> answers;
  std::vector<std::string> prompts;
  Runner runner() {
    return [this](const Context&, const runtimes::Choice&, std::string_view prompt) {
      prompts.emplace_back(prompt);
      if (prompts.size() > answers.size()) return Result<std::string>(Fail(Code::kInternal, "no more"));
      return Result<std::string>(answers[prompts.size() - 1]);
    };
  }
};

}  // namespace kesh::agentmap::testdata
