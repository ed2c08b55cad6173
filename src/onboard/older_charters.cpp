#include "onboard/older_charters.h"

#include "base/path.h"
#include "integrate/charters.h"

namespace kesh::onboard {

int OlderCharters(const Selection& selection) {
  int n = 0;
  for (const WrittenRepo& repo : selection.written) {
    for (const std::string& charter : repo.charters) {
      const std::string file = path::IsAbs(charter) ? charter : path::Join(repo.path, charter);
      auto [verdict, err] = integrate::ClassifyCharter(file);
      if (!err && verdict == integrate::CharterVerdict::kCharterOlder) ++n;
    }
  }
  return n;
}

}  // namespace kesh::onboard
