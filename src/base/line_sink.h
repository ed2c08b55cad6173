#pragma once
// LineSink: where finished lines of text go, one line per call (progress
// lines, notices for the owner, statement traces); each user says whether
// its lines carry their line feed. An empty sink means nobody listens.
// Whether a sink is safe for concurrent use is up to whoever made it.

#include <functional>
#include <string_view>

namespace kesh {

using LineSink = std::function<void(std::string_view line)>;

}  // namespace kesh
