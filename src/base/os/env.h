#pragma once
// Reading the process environment. Safe for concurrent use with other reads
// (not with setenv, which tests call only before starting threads).

#include <optional>
#include <string>
#include <string_view>

namespace kesh {

// The variable's value when set (possibly empty), else nullopt.
std::optional<std::string> Getenv(std::string_view name);
// The value when set and non-empty, else fallback.
std::string GetenvOr(std::string_view name, std::string_view fallback);

}  // namespace kesh
