/*
 * Decodes the plan fields of a received summary so that bad data becomes a value flagged
 * unreadable while the status stays Ok, and derives the hashed key of a mirrored issue.
 */
#include "team/summary.h"

#include "base/hash.h"
#include "base/json_record.h"
#include "work/core/repository.h"

namespace kesh::team {

void tolerantPlans::Encode(json::Writer& w, const Type& v) {
  w.BeginArray();
  for (const SummaryPlan& p : v) json::Write(w, p);
  w.EndArray();
}

Status tolerantPlans::Decode(json::DecodeState&, const json::Value& v, Type& out) {
  out.clear();
  if (v.IsNull()) return Ok();
  SummaryPlan unreadable;
  unreadable.unreadable = true;
  if (!v.IsArray()) {
    out.push_back(unreadable);
    return Ok();
  }
  v.ForEachElement([&](json::Value e) {
    SummaryPlan p;
    // Rows keep their positions: a good, a bad and a good element give three rows, the middle one
    // flagged.
    out.push_back(json::DecodeValue(e, p) ? std::move(p) : unreadable);
    return true;
  });
  return Ok();
}

void tolerantLeftOut::Encode(json::Writer& w, const Type& v) { json::Write(w, v); }

Status tolerantLeftOut::Decode(json::DecodeState&, const json::Value& v, Type& out) {
  // Null leaves the caller's value untouched, whereas the plans decoder clears its list first.
  if (v.IsNull()) return Ok();
  Type read;
  if (!json::DecodeValue(v, read)) {
    // Start afresh so no count from a partly decoded record survives beside the flag.
    read = Type{};
    read.unreadable = true;
  }
  out = read;
  return Ok();
}

std::string IssueKey(std::string_view team_id, std::string_view issue_repo, int64_t number) {
  std::string data(team_id);
  data.push_back('\0');
  data += work::RepositoryKey(issue_repo);
  // Without a separator, repository key "x1" with number 2 and "x" with 12 would both hash "x12".
  data.push_back('\0');
  data += std::to_string(number);
  const Sha256Digest digest = Sha256(data);
  return HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

}  // namespace kesh::team
