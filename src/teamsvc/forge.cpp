#include "teamsvc/forge.h"

#include <memory>

#include <fmt/format.h>

namespace kesh::teamsvc {

Error MakeNotInstalled(const std::string& account) {
  auto d = std::make_shared<NotInstalled>();
  d->account = account;
  d->sentence = fmt::format(
      "the Skeld App is not installed on {0}, so Kesh cannot see who may write to its repositories. "
      "Install it on {0} and try again.",
      account);
  std::string text = d->sentence;
  return Error(Code::kFailedPrecondition, std::move(text)).WithDetail(std::move(d));
}

bool ForgeUnreachable(const Error& err) { return kesh::AsRefusal(err) == nullptr; }

}  // namespace kesh::teamsvc
