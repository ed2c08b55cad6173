#pragma once
// The onboarding's text forms: its words wrapped to the terminal report's
// width and indented under a heading. Pure functions; safe for concurrent
// use.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::cli {

// The words of text filled greedily into lines of at most width code
// points; a longer word stands alone. No word gives one empty line.
std::vector<std::string> OnboardWrap(std::string_view text, size_t width);
// Wrapped at 78, each line after two spaces, joined by line feeds.
std::string OnboardIndent(std::string_view text);

}  // namespace kesh::cli
