#pragma once
// The outputs store of a state folder with only some of its shelves loaded,
// for the verbs that read and write a few shelves and must not pay for
// loading every one. Replaceable, so a test can give a store that fails.
// Replace it before any thread calls it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kesh::outputs {
class Store;
}

namespace kesh::cli {

using ShortOpener = std::function<Result<std::unique_ptr<outputs::Store>>(
    const std::string& state_dir, const std::vector<std::string>& shelves)>;

// The store over state_dir's outputs.db covering only the named shelves;
// "outputs: there is no shelf %q" for a name the store does not have.
[[nodiscard]] Result<std::unique_ptr<outputs::Store>> openShort(
    const std::string& state_dir, const std::vector<std::string>& shelves);
// Puts fn behind openShort (an empty fn restores the real opener); gives
// back the one it replaced.
ShortOpener SetShortOpener(ShortOpener fn);

}  // namespace kesh::cli
