#pragma once
// The repositories the sessions worked in, by the scope an agent id gives
// each ("octo-app", or 8 hex digits for a checkout without a remote): what a
// verb shows for a scope, so a place is named by its repository and never by
// a hash alone. Built once from a sessions topic; read-only afterwards.

#include <map>
#include <string>
#include <string_view>

#include "wire/topics_sessions.h"

namespace kesh::cli {

class PlaceNames {
 public:
  // sessions may be null: every scope is then shown as itself.
  explicit PlaceNames(const wire::Sessions* sessions);
  // The repository's name for the scope, or the scope itself when no
  // session names its repository; "" for "".
  std::string Of(std::string_view scope) const;

 private:
  std::map<std::string, std::string, std::less<>> by_scope_;
};

}  // namespace kesh::cli
