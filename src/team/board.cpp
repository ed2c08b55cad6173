#include "team/board.h"

#include "base/hash.h"

namespace kesh::team {

textMark textMark::Of(std::string_view text) { return {WordHash(text), text.size()}; }

bool textMark::Marks(std::string_view text) const {
  return !text.empty() && text.size() == size && WordHash(text) == hash;
}

int64_t BoardPerson::Attention() const {
  int64_t n = 0;
  for (const machineFact& m : macs) n += m.waiting;
  return n;
}

Membership TeamRecord::Membership() const {
  team::Membership m{id, name, role, {}};
  for (const BoardRepo& r : repos) m.repos.push_back(r.remote);
  return m;
}

std::string Board::Role(std::string_view login) const {
  for (const BoardPerson& p : people)
    if (p.login == login) return p.role;
  return "";
}

TeamRecord Board::Record(std::string_view login) const {
  return TeamRecord{team_id, team, Role(login), repos, 0, "", ""};
}

}  // namespace kesh::team

namespace kesh::json {

void Codec<team::personSummary>::Encode(Writer& w, const team::personSummary& s) {
  if (!s.unreadable.empty()) {
    // Back exactly as it came.
    w.RawTrusted(s.unreadable);
  } else if (s.decoded) {
    json::Write(w, *s.decoded);
  } else {
    w.Null();
  }
}

Status Codec<team::personSummary>::Decode(DecodeState&, const Value& v,
                                          team::personSummary& out) {
  out = team::personSummary{};
  if (!v.valid() || v.IsNull()) return Ok();
  const std::string_view raw = v.RawText();
  if (raw.empty()) return Ok();
  out.raw = team::textMark::Of(raw);
  Result<team::Summary> s = json::Decode<team::Summary>(raw);
  if (s) {
    out.decoded = std::move(*s);
  } else {
    out.unreadable = std::string(raw);
  }
  return Ok();
}

}  // namespace kesh::json
