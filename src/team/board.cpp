#include "team/board.h"

#include <cstring>

#include "base/hash.h"
#include "team/pulled/prior.h"

namespace kesh::team {

textMark textMark::Of(std::string_view text) { return {WordHash(text), text.size()}; }

bool textMark::Marks(std::string_view text) const {
  return !text.empty() && text.size() == size && WordHash(text) == hash;
}

namespace {

std::shared_ptr<const char[]> textCopy(std::string_view t) {
  if (t.empty()) return nullptr;
  std::shared_ptr<char[]> out = std::make_shared_for_overwrite<char[]>(t.size());
  std::memcpy(out.get(), t.data(), t.size());
  return out;
}

}  // namespace

reportText::reportText(json::Raw raw) : text_(textCopy(raw.bytes)), size_(raw.bytes.size()), trusted_(raw.trusted) {}

reportText reportText::Of(std::string_view raw, const reportText* same) {
  reportText out;
  out.text_ = same != nullptr && same->bytes() == raw && !raw.empty() ? same->text_ : textCopy(raw);
  out.size_ = raw.size();
  return out;
}

template <idOf kOf>
Status notedId<kOf>::Decode(json::DecodeState& st, const json::Value& v, std::string& out) {
  if (!v.IsNull()) {
    std::optional<std::string_view> s = v.String();
    if (!s) return Fail(st.TypeError(v, "string"));
    out.assign(s->data(), s->size());
  }
  if (const priorBoard* prior = st.Context<priorBoard>()) prior->Note(kOf, out);
  return Ok();
}
template struct notedId<idOf::kPerson>;
template struct notedId<idOf::kLogin>;
template struct notedId<idOf::kMachine>;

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

void Codec<team::reportText>::Encode(Writer& w, const team::reportText& r) {
  // As json::Raw: a trusted text as it stands, any other checked and compacted.
  if (r.empty()) {
    w.Null();
  } else if (r.trusted()) {
    w.RawTrusted(r.bytes());
  } else {
    w.Raw(r.bytes());
  }
}

Status Codec<team::reportText>::Decode(DecodeState& st, const Value& v, team::reportText& out) {
  const team::priorBoard* prior = st.Context<team::priorBoard>();
  const std::string_view raw = v.RawText();
  // Kept as its text (shared with the previous pull's when the same, but
  // charged all the same: the budget is of what a reply may bring).
  KESH_TRY(st.ChargeBytes(raw.size()));
  const team::BoardMachine* was = prior != nullptr ? prior->Machine(raw) : nullptr;
  out = team::reportText::Of(raw, was != nullptr ? &was->summary : nullptr);
  return Ok();
}

Status Codec<team::personSummary>::Decode(DecodeState& st, const Value& v,
                                          team::personSummary& out) {
  out = team::personSummary{};
  const std::string_view raw = v.valid() && !v.IsNull() ? v.RawText() : std::string_view();
  if (!raw.empty()) out.raw = team::textMark::Of(raw);
  // Asked even for no text, so the person noted is done with.
  const team::priorBoard* prior = st.Context<team::priorBoard>();
  const team::personSummary* was = prior != nullptr ? prior->Summary(out.raw) : nullptr;
  if (raw.empty()) return Ok();
  if (was != nullptr) {
    out.decoded = was->decoded;
    out.not_shown = was->not_shown;
    out.taken = true;
    return Ok();
  }
  // Decoded under the board's budget, in a state of its own (its errors
  // name the summary's own members).
  json::DecodeState inner;
  inner.SetBudget(st.Budget());
  Result<team::Summary> s = json::Decode<team::Summary>(raw, inner);
  if (s) {
    out.decoded = std::move(*s);
  } else if (Is(s.error(), json::kErrOverBudget)) {
    return Fail(std::move(s.error()));
  } else {
    KESH_TRY(st.ChargeBytes(raw.size()));
    out.unreadable = std::string(raw);
  }
  return Ok();
}

}  // namespace kesh::json
