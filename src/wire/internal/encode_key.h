#pragma once
// The change key's encoding: the JSON of the steady copy, sized by the last
// key of that topic (wire/lines.h EncodeSized: a key is as large as the
// topic, megabytes at thousands of rows, and is made on every reading). Used by the
// topic sources only, where the records' tables are visible.

#include <atomic>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "wire/lines.h"

namespace kesh::wire::internal {

// The last key's size of topic T, shared by both forms below.
template <class T>
std::atomic<size_t>& LastKeySize() {
  static std::atomic<size_t> last{0};
  return last;
}

template <class T>
[[nodiscard]] Result<std::string> EncodeKey(const T& v) {
  return EncodeSized(v, LastKeySize<T>());
}

// The key of topic T as `write` writes it (wire/internal/steady_write.h:
// the topic read in place, not copied to blank its moving members).
template <class T, class WriteFn>
[[nodiscard]] Result<std::string> EncodeKeyBy(const WriteFn& write) {
  return EncodeSizedBy(LastKeySize<T>(), EncodesInPieces<T>, write);
}

}  // namespace kesh::wire::internal
