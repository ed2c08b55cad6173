#include "teamsvc/refusal.h"

#include <memory>

namespace kesh::teamsvc {

int HTTPStatus(const kesh::Refusal& r) {
  const auto* team = dynamic_cast<const Refusal*>(&r);
  return team && team->status != 0 ? team->status : 409;
}

Error MakeTeamRefusal(int status, std::string sentence) {
  auto r = std::make_shared<Refusal>();
  r->sentence = sentence;
  r->status = status;
  return Error(Code::kFailedPrecondition, std::move(sentence)).WithDetail(std::move(r));
}

std::string TeamSentence(const Error& err) {
  if (const kesh::Refusal* r = kesh::AsRefusal(err)) return r->sentence;
  return err.text();
}

}  // namespace kesh::teamsvc
