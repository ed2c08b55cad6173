/*
 * Sends openShort through one process-wide replaceable function, and opens the store directly,
 * limited to the named shelves, while that function is empty.
 */
#include "cli/common/open_short.h"

#include <utility>

#include "outputs/store.h"

namespace kesh::cli {

namespace {

// Built on first use, so a replacement set during static initialization still finds it
// constructed.
ShortOpener& Opener() {
  static ShortOpener fn;  // empty: the real opener
  return fn;
}

}  // namespace

Result<std::unique_ptr<outputs::Store>> openShort(const std::string& state_dir,
                                                  const std::vector<std::string>& shelves) {
  if (const ShortOpener& fn = Opener()) return fn(state_dir, shelves);
  return outputs::Store::Open(state_dir, {outputs::Shelves(shelves)});
}

ShortOpener SetShortOpener(ShortOpener fn) { return std::exchange(Opener(), std::move(fn)); }

}  // namespace kesh::cli
