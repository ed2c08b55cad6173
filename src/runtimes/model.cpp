#include "runtimes/model.h"

#include "base/json_read.h"
#include "supervise/breaker.h"
#include "supervise/pool.h"

namespace kesh::runtimes {

supervise::RunResult SuperviseModel(const Context& ctx, const Choice& c, std::string_view purpose,
                                    const supervise::BuildFunc& build) {
  supervise::Limits limits;
  limits.kind = std::string(kModelKind);
  limits.pool = &supervise::ModelPool();
  // A call that cannot wait out two running model children is better run
  // now than refused at its deadline.
  if (std::optional<Time> deadline = ctx.Deadline(); deadline && *deadline - Now() <= kShortCall)
    limits.pool = nullptr;
  limits.deadline = kModelDeadline;
  limits.max_stdout = kModelMaxStdout;
  // An answer past the bound is no answer: the rest is not waited for.
  limits.end_past_max = true;
  limits.stderr_to_stdout = false;
  limits.breaker = &supervise::BreakerFor(supervise::ModelBreakerConfig(), c.Name, c.Exe);
  limits.success_is_neutral = purpose == "usage";
  return supervise::Run(ctx, limits, build);
}

Extracted ExtractJSON(std::string_view text) {
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last)
    return {"", JSONRefusal::kJSONNoObject};
  std::string_view candidate = text.substr(first, last - first + 1);
  if (!json::Document::Parse(candidate)) return {"", JSONRefusal::kJSONNotValid};
  return {std::string(candidate), JSONRefusal::kJSONFound};
}

}  // namespace kesh::runtimes
