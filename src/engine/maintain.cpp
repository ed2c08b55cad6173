#include "engine/maintain.h"

#include <deque>

#include "engine/engine.h"
#include "engine/tables.h"

namespace kesh::engine {

std::string UnitSiteName(size_t unit) {
  const auto& units = BuildUnits();
  if (unit >= units.size()) return "";
  std::string out = "build ";
  for (size_t i = 0; i < units[unit].size(); ++i) {
    if (i) out += "+";
    out += units[unit][i];
  }
  return out;
}

bool ReachesGather(const TopicNameSet& want) {
  const TopicList& readers = GatherReaders();
  std::set<std::string_view> seen;
  std::deque<std::string_view> queue;
  for (const std::string& t : want)
    if (seen.insert(t).second) queue.push_back(t);
  while (!queue.empty()) {
    std::string_view t = queue.front();
    queue.pop_front();
    if (std::find(readers.begin(), readers.end(), t) != readers.end()) return true;
    for (std::string_view d : DerivedFromOf(t))
      if (seen.insert(d).second) queue.push_back(d);
  }
  return false;
}

PassOutcome Engine::MaintainPass(Time now, const PassPlan& p) {
  (void)now;
  // No fast inputs yet: the wake turns into a full build.
  PassResult res;
  res.carry = p.want;
  res.cold = true;
  return res;
}

}  // namespace kesh::engine
