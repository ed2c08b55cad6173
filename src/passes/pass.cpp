/*
 * Checks a pass list in declaration order and returns at the first broken rule, so the error
 * describes one problem even when there are several. An empty list is accepted.
 */
#include "passes/pass.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strconv.h"

namespace kesh::passes {

Status Validate(const PassList& list) {
  auto bad = [](const std::string& what) {
    return Fail(Code::kInvalidArgument, "passes: " + what);
  };
  std::set<std::string> names;
  std::map<std::string, const Pass*> gates;
  for (const Pass& p : list) {
    if (p.name.empty()) return bad("a pass has no name");
    if (!names.insert(p.name).second)
      return bad(fmt::format("pass {} is declared twice", Quote(p.name)));
    if (p.period <= Duration::zero())
      return bad(fmt::format("pass {} has no positive period", Quote(p.name)));
    if (!p.body) return bad(fmt::format("pass {} has no body", Quote(p.name)));
    if (!p.gate) continue;
    if (p.gate->name.empty())
      return bad(fmt::format("pass {} names a gate without a name", Quote(p.name)));
    if (p.flight == Flight::kInLoop)
      return bad(fmt::format("pass {} is gated but runs in the loop", Quote(p.name)));
    // Keeps the first pass seen under each gate name and compares later ones with it alone, which
    // is enough because equal periods carry across the group. The pointers aim into list, which
    // stays unchanged during the walk.
    auto [it, first] = gates.emplace(p.gate->name, &p);
    if (first) continue;
    const Pass& q = *it->second;
    if (q.period != p.period || q.gate->idle_every != p.gate->idle_every)
      return bad(fmt::format("passes {} and {} share gate {} with different periods", Quote(q.name),
                             Quote(p.name), Quote(p.gate->name)));
  }
  return Ok();
}

}  // namespace kesh::passes
