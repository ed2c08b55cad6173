#pragma once
// Whether a path is temporary or scratch: work written there is routine,
// and folders there are passed over by the walks that look for checkouts.
// A pure function, safe from any thread.

#include <string_view>

namespace kesh::outputs {

// Lower-cased, the path begins with "/tmp/", "/private/tmp/" or
// "/var/folders/", or (with a "/" added at its end when missing) holds
// "/scratchpad/", "/.cache/", "/node_modules/" or "/.git/". The prefixes
// are tested before the "/" is added, so "/tmp" alone is not scratch.
bool IsScratch(std::string_view path);

}  // namespace kesh::outputs
