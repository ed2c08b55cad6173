#include "team/summary.h"

#include "base/hash.h"
#include "work/core/repository.h"

namespace kesh::team {

std::string IssueKey(std::string_view team_id, std::string_view issue_repo, int64_t number) {
  std::string data(team_id);
  data.push_back('\0');
  data += work::RepositoryKey(issue_repo);
  data.push_back('\0');
  data += std::to_string(number);
  const Sha256Digest digest = Sha256(data);
  return HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

}  // namespace kesh::team
