#pragma once
// The pull requests, issues and repository-relative file paths an agent's
// free words name, and whether a path may leave this machine. Pure
// functions of their arguments, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "work/core/records.h"

namespace kesh::work {

// The distinct references of the three texts, in order of first appearance;
// a bare #n takes `repository` as it is.
std::vector<Ref> ExtractRefs(std::string_view repository, std::string_view title,
                             std::string_view description, std::string_view acceptance);
// The issue or pull request a web address names: repo is host/owner/name in
// lower case, id the number as written.
std::optional<Ref> RefFromURL(std::string_view raw);
// owner/name of a GitHub repository: from the address when it names an
// issue or pull request (case kept), else from the repository id.
std::string IssueFullName(std::string_view raw, std::string_view repository);
// The distinct repository-relative file paths of the text, in order of
// first appearance, each as written.
std::vector<std::string> ExtractPaths(std::string_view text);
// Nothing when the path is repo-relative; otherwise an InvalidArgument error
// whose text is one clause without a final full stop.
[[nodiscard]] Status CheckRepoRelative(std::string_view path);
// A web address, or a mail-like or SSH-like address: never a path.
bool notAPath(std::string_view token);

// The parts of a web address naming an issue or a pull request.
struct refAddress {
  std::string host;
  std::string owner;
  std::string name;
  std::string kind;    // "issue" or "pull_request"
  std::string number;  // digits as written
};
std::optional<refAddress> refParts(std::string_view raw);
std::optional<Ref> refFromToken(std::string_view repository, std::string_view token);
std::optional<std::string> pathFromToken(std::string_view token);

}  // namespace kesh::work
