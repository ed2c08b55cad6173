/*
 * Checks a task detail before it is passed on, cuts long texts to a byte bound, and turns errors
 * into the status words of a reply. The functions share no state and can be called in any order.
 */
#include "work/detail.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::work {

Status ValidateDetail(const Detail* d) {
  if (d == nullptr || TrimSpace(d->json.bytes).empty() || TrimSpace(d->json.bytes) == "null") {
    return ::kesh::Fail(Code::kInvalidArgument, "the detail reply contains no task");
  }
  std::string out;
  // The size is measured on the encoded form, so JSON that cannot be encoded fails here, before
  // the bound is tested.
  KESH_TRY(json::EncodeTo(out, *d));
  if (out.size() > kMaxDetailBytes) return ::kesh::Fail(kErrDetailTooLarge);
  return Ok();
}

DetailText detailText(std::string text, int64_t full_bytes) {
  if (text.size() > kMaxDetailLongText) {
    // One pass: the valid prefix ends at the first bad byte or the bound.
    size_t kept = 0;
    while (kept < text.size()) {
      DecodedRune r = DecodeRune(std::string_view(text).substr(kept));
      // A real U+FFFD takes three bytes in UTF-8, so the size test ends the prefix only at a bad
      // byte.
      if (r.rune == kRuneError && r.size == 1) break;
      if (kept + static_cast<size_t>(r.size) > kMaxDetailLongText) break;
      kept += static_cast<size_t>(r.size);
    }
    text.resize(kept);
  }
  DetailText d;
  // Compared with the stored length, because the caller may have read only the first characters: 3
  // bytes of 90000 count as cut.
  d.Truncated = static_cast<int64_t>(text.size()) < full_bytes;
  d.FullBytes = full_bytes;
  d.Text = std::move(text);
  return d;
}

std::string_view DetailErrorStatus(const Error& err) {
  if (Is(err, kErrDetailBusy)) return "busy";
  if (Is(err, kErrNotFound)) return "not_found";
  if (Is(err, kErrDetailTooLarge)) return "too_large";
  if (Is(err, kErrDetailUnsupported)) return "unsupported";
  return "unavailable";
}

}  // namespace kesh::work
