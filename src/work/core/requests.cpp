/*
 * Builds the errors for a paused filing and an undeclared agent, and finds the pause inside an
 * error again.
 */
#include "work/core/requests.h"

#include <fmt/format.h>

#include <memory>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::work {

Error MakePause(std::string sentence, std::string close_task) {
  auto p = std::make_shared<Pause>();
  p->Sentence = sentence;
  p->CloseTask = std::move(close_task);
  Error e(Code::kFailedPrecondition, sentence);
  e.WithDetail(std::move(p));
  // Moved only here, at its last use; the detail and the error text took copies before.
  e.WithCause(MakeRefusal(std::move(sentence)));
  return e;
}

const Pause* AsPause(const Error& err) { return As<Pause>(err); }

Error notDeclared(std::string_view name, std::string_view where, std::string_view none,
                  const std::vector<std::string>& roster) {
  // A join of no names would end the sentence in nothing.
  if (roster.empty()) {
    return MakeRefusal(fmt::format("no agent named {} is declared {} — {} declares none at all.",
                                   Quote(name), where, none));
  }
  return MakeRefusal(fmt::format("no agent named {} is declared {} — the declared agents are {}.",
                                 Quote(name), where, Join(roster, ", ")));
}

}  // namespace kesh::work
