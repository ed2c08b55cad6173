#include "mirror/pickup_lines.h"

#include "platform/words.h"

namespace kesh::mirror {

namespace {

std::string PickupCountLine(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 issue " + std::string(one);
  return std::to_string(n) + " issues " + std::string(many);
}

}  // namespace

std::string PickupOlderLine(int64_t n) {
  const std::string tail = "not picked up on " + std::string(platform::kWords.this_machine);
  return PickupCountLine(n, "opened by an older Kesh is " + tail, "opened by an older Kesh are " + tail);
}

std::string PickupUnmirroredLine(int64_t n) {
  const std::string tail =
      "for a repository " + std::string(platform::kWords.this_machine) + " does not mirror here";
  return PickupCountLine(n, "is " + tail, "are " + tail);
}

std::string PickupUndeclaredLine(int64_t n) {
  return PickupCountLine(n, "is for an agent not declared here", "are for an agent not declared here");
}

std::string LoginLine(std::string_view githubLogin, std::string_view signInLogin) {
  return "Your GitHub login (" + std::string(githubLogin) + ") is not your Kesh sign-in (" +
         std::string(signInLogin) + ")";
}

}  // namespace kesh::mirror
