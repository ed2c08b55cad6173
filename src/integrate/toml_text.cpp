/*
 * Parses TOML and turns the parser's exceptions into failed Results, so callers need no try block.
 */
#include "integrate/internal/toml_text.h"

#include <exception>
#include <sstream>

namespace kesh::integrate::internal {

Result<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    // Handled ahead of std::exception, its base class, because only this type carries the
    // position.
    std::ostringstream where;
    where << err.source().begin;
    return Fail(Code::kInvalidArgument,
                std::string(err.description()) + " (at " + where.str() + ")");
  } catch (const std::exception& err) {
    return Fail(Code::kInvalidArgument, err.what());
  }
}

}  // namespace kesh::integrate::internal
