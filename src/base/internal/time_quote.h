#pragma once
// The time package's own quoting for its error texts: ASCII kept (with \"
// and \\), every byte of a control or non-ASCII rune written as \xNN.

#include <string>
#include <string_view>

namespace kesh::internal {

std::string TimeQuote(std::string_view s);

}  // namespace kesh::internal
