#pragma once
// The change key's encoding: the JSON of the steady copy, with the output
// reserved at the size the last key of that topic took (a key is as large as
// the topic, up to a megabyte, and is made on every reading). Used by the
// topic sources only, where the records' tables are visible.

#include <atomic>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json_record.h"

namespace kesh::wire::internal {

template <class T>
[[nodiscard]] Result<std::string> EncodeKey(const T& v) {
  static std::atomic<size_t> last{0};
  size_t hint = last.load(std::memory_order_relaxed);
  std::string out;
  if (hint > 0) out.reserve(hint + hint / 8 + 64);
  KESH_TRY(json::EncodeTo(out, v));
  last.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace kesh::wire::internal
