#pragma once
// The front matter of a Markdown charter or skill, and the rules version a
// skill names in it ("metadata:" then an indented "version:"). Pure
// functions, safe for concurrent use; SkillVersionOf reads one file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::flowchart {

// Charters, skills and chart sources are read only as regular files of at
// most this size: a FIFO or device they name reads as unreadable at once.
inline constexpr size_t kMaxFileBytes = 8 << 20;

// The file at path under the rules above (base/files.h's errors).
[[nodiscard]] Result<std::string> ReadTextFile(const std::string& path);

// The lines between the first non-blank line, which must be "---", and the
// next "---" line (both compared trimmed), carriage returns before line feeds
// removed; none when either line is missing.
std::vector<std::string> FrontMatter(std::string_view text);

// The version under the first "metadata:" block of the front matter, with
// a trailing "# comment" and one pair of enclosing quotes removed; empty when
// none is named.
std::string SkillVersion(std::string_view text);
// SkillVersion of the file; empty for an empty path or an unreadable file.
std::string SkillVersionOf(const std::string& path);

}  // namespace kesh::flowchart
