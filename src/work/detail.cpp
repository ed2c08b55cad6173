#include "work/detail.h"

#include <string>

#include "base/strings.h"

namespace kesh::work {

Status ValidateDetail(const Detail* d) {
  if (d == nullptr || TrimSpace(d->json.bytes).empty() || TrimSpace(d->json.bytes) == "null") {
    return ::kesh::Fail(Code::kInvalidArgument, "the detail reply contains no task");
  }
  std::string out;
  KESH_TRY(json::EncodeTo(out, *d));
  if (out.size() > kMaxDetailBytes) return ::kesh::Fail(kErrDetailTooLarge);
  return Ok();
}

std::string_view DetailErrorStatus(const Error& err) {
  if (Is(err, kErrDetailBusy)) return "busy";
  if (Is(err, kErrNotFound)) return "not_found";
  if (Is(err, kErrDetailTooLarge)) return "too_large";
  if (Is(err, kErrDetailUnsupported)) return "unsupported";
  return "unavailable";
}

}  // namespace kesh::work
