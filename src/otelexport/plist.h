#pragma once
// A reader of XML property lists that gives the top-level value as JSON
// text: dictionaries as objects, arrays, strings, booleans, integers and
// reals as themselves, data and dates as null. A binary or malformed list,
// one over 1 MiB, or one whose JSON would pass 1 MiB, is an error, and so is
// a context that ends while it reads. Runs no program. Pure functions, safe
// for concurrent use.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kesh::otelexport {

inline constexpr size_t kPlistMaxBytes = 1 << 20;

// The file at path (a regular file of at most kPlistMaxBytes) as JSON text.
[[nodiscard]] Result<std::string> ReadPlist(const Context& ctx, const std::string& path);

// The property-list text as JSON text. Errors name the fault, never a value.
[[nodiscard]] Result<std::string> PlistToJSON(const Context& ctx, std::string_view text);

}  // namespace kesh::otelexport
