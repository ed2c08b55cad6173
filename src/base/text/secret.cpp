/*
 * Writes the fixed mask for a secret in streams and JSON but reads the real text in, so a value
 * encoded and then decoded comes back as the mask.
 */
#include "base/text/secret.h"

#include <ostream>

#include "base/json.h"
#include "base/json_read.h"

namespace kesh {

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kWithheld; }

void json::Codec<Secret>::Encode(Writer& w, const Secret&) { w.String(kWithheld); }

Status json::Codec<Secret>::Decode(DecodeState& st, const Value& v, Secret& out) {
  if (v.IsNull()) return Ok();  // Go: null leaves a string unchanged
  std::optional<std::string_view> s = v.String();
  // A wrong type returns before out is assigned, so the old value stays.
  if (!s) return Fail(st.TypeError(v, "string"));
  out = Secret(std::string(*s));
  return Ok();
}

}  // namespace kesh
