/*
 * Looks up and converts revisions, reads request ids and folds times. Both decoders return Ok
 * whatever the value and leave an empty result where its shape does not fit, so a bad id or
 * revision does not fail the record around it.
 */
#include "wire/scalars.h"

namespace kesh::wire {

std::pair<int64_t, bool> Rev::Of(std::string_view topic) const {
  if (many) {
    auto it = many->find(std::string(topic));
    // Decode drops entries of 0 or less, but a map given to Many() may still hold them.
    if (it == many->end() || it->second <= 0) return {0, false};
    return {it->second, true};
  }
  if (one > 0) return {one, true};
  return {0, false};
}

Time Sooner(Time next, Time t, Time now) {
  if (!IsZero(t) && t > now && (IsZero(next) || t < next)) return t;
  return next;
}

}  // namespace kesh::wire

namespace kesh::json {

Status Codec<wire::RequestID>::Decode(DecodeState&, const Value& v, wire::RequestID& out) {
  auto s = v.String();
  out.value = s ? std::string(*s) : std::string();
  return Ok();
}

void Codec<wire::Rev>::Encode(Writer& w, const wire::Rev& rev) {
  if (!rev.many) {
    w.Int(rev.one);
    return;
  }
  w.BeginObject();
  for (const auto& [topic, n] : *rev.many) {
    w.Key(topic);
    w.Int(n);
  }
  w.EndObject();
}

Status Codec<wire::Rev>::Decode(DecodeState&, const Value& v, wire::Rev& out) {
  out = wire::Rev{};
  std::string_view raw = v.RawText();
  if (!raw.empty() && raw.front() == '{') {
    wire::Revs revs;
    // One unreadable member discards the whole map: {"agents":3,"work":"4"} leaves `out` empty,
    // with no `many`, rather than a partial set of revisions.
    bool whole = true;
    v.ForEachMember([&](std::string_view topic, Value n) {
      if (n.IsNull()) return true;  // null reads as 0, which is dropped
      auto r = n.Int();
      if (!r) {
        whole = false;
        return false;
      }
      if (*r > 0) revs.insert_or_assign(std::string(topic), *r);
      return true;
    });
    if (whole) out.many = std::move(revs);
    return Ok();
  }
  if (auto r = v.Int(); r && *r > 0) out.one = *r;
  return Ok();
}

}  // namespace kesh::json
