/*
 * Works out record-level patches by cutting rendered JSON into text slices and joining some of
 * them again. A change key becomes ids with a digest per record, two such sets become a plan, and
 * the plan then picks records out of the full rendering by position. The tail and the head are
 * built apart, so one costly tail can serve several heads that differ only in their cause; head
 * plus tail make one line. No state is kept between calls.
 */
#include "server/patch.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_read.h"
#include "server/json_split.h"
#include "wire/patch_levels.h"
#include "wire/plans/topics_plans.h"
#include "wire/scalars.h"

namespace kesh::server {

// The contract's own table, which the topic records' levels make.
int PatchLevel(std::string_view topic) { return wire::PatchLevel(topic); }

bool PatchListRequired(std::string_view topic) { return topic == wire::Plans::kTopic; }

namespace {

// The member named like the topic; empty when absent.
std::string_view MemberValue(const std::vector<internal::Member>& members, std::string_view name) {
  for (const internal::Member& m : members) {
    // Keys are raw slices that still carry their quotes, so the key for `id` is 4 bytes long and
    // the name starts at offset 1. The length test runs first and keeps substr within the key.
    if (m.key.size() == name.size() + 2 && m.key.substr(1, name.size()) == name) return m.value;
  }
  return {};
}

}  // namespace

Result<RecordSet> RecordsOf(std::string_view topic, std::string_view key) {
  KESH_ASSIGN_OR_RETURN(std::vector<internal::Member> members, internal::ObjectMembers(key));
  std::string_view list = MemberValue(members, topic);
  RecordSet out;
  if (list.empty() || list == "null") {
    if (PatchListRequired(topic)) return Fail(kErrNoList);
    return out;
  }
  KESH_ASSIGN_OR_RETURN(std::vector<std::string_view> records, internal::ArrayElements(list));
  out.order.reserve(records.size());
  out.keys.reserve(records.size());
  for (std::string_view rec : records) {
    KESH_ASSIGN_OR_RETURN(std::vector<internal::Member> fields, internal::ObjectMembers(rec));
    std::string_view id_token = MemberValue(fields, "id");
    if (id_token.empty()) return Fail(kErrNoRecords);
    // An id that is not a string, such as 3, is refused here, since ids are compared and sent back
    // as strings.
    Result<std::string> id = internal::StringText(id_token);
    if (!id || id->empty()) return Fail(kErrNoRecords);
    // The digest covers the record's exact bytes, so reordered members count as a change too.
    // emplace copies the id, which leaves it free to be moved into the order list below; a
    // repeated id makes emplace report false.
    if (!out.keys.emplace(*id, Sha256(rec)).second) return Fail(kErrNoRecords);
    out.order.push_back(std::move(*id));
  }
  return out;
}

PatchPlan Diff(const RecordSet& prev, const RecordSet& next) {
  PatchPlan plan;
  // Filled even when nothing changed, because PatchDataOf finds the id of the i-th rendered record
  // here.
  plan.ids = next.order;
  bool added = false;
  for (const std::string& id : next.order) {
    auto old = prev.keys.find(id);
    if (old == prev.keys.end()) {
      added = true;
      plan.upsert.insert(id);
    } else if (old->second != next.keys.at(id)) {
      plan.upsert.insert(id);
    }
  }
  std::vector<std::string_view> stayed;
  for (const std::string& id : prev.order) {
    if (next.keys.contains(id)) {
      stayed.push_back(id);
    } else {
      plan.remove.push_back(id);
    }
  }
  // The order is sent only if dropping the removed ids from the old order does not give the new
  // one. From a,b,c to a,c the survivors are a,c and no order is needed; to b,a,c the survivors
  // are still a,b,c, so it is. The size test keeps std::equal from reading past the shorter list.
  bool same_order = stayed.size() == next.order.size() &&
                    std::equal(stayed.begin(), stayed.end(), next.order.begin());
  if (added || !same_order) plan.order = next.order;
  return plan;
}

namespace {

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

Result<std::string> PatchDataOf(std::string_view topic, std::string_view raw,
                                const PatchPlan& plan) {
  KESH_ASSIGN_OR_RETURN(std::vector<internal::Member> members, internal::ObjectMembers(raw));
  std::string out;
  out.append("{\"head\":{");
  std::string_view list;
  bool first = true;
  for (const internal::Member& m : members) {
    if (m.key.size() == topic.size() + 2 && m.key.substr(1, topic.size()) == topic) {
      list = m.value;
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    out.append(m.key);
    out.push_back(':');
    out.append(m.value);
  }
  out.append("},\"upsert\":[");
  // An empty upsert set skips the split and the count check, so a default PatchPlan, whose ids are
  // empty, still yields a patch with just the head.
  if (!plan.upsert.empty()) {
    std::vector<std::string_view> records;
    if (!list.empty() && list != "null") {
      KESH_ASSIGN_OR_RETURN(records, internal::ArrayElements(list));
    }
    // Records are matched to ids by index alone, so the counts must agree before plan.ids[i] is
    // read.
    if (records.size() != plan.ids.size()) {
      return Fail(Code::kInternal, fmt::format("{}: {} records rendered, {} compared", topic,
                                               records.size(), plan.ids.size()));
    }
    bool first_rec = true;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!plan.upsert.contains(plan.ids[i])) continue;
      if (!first_rec) out.push_back(',');
      first_rec = false;
      out.append(records[i]);
    }
  }
  out.append("],\"remove\":");
  AppendStringList(out, plan.remove);
  if (plan.order) {
    out.append(",\"order\":");
    AppendStringList(out, *plan.order);
  }
  out.push_back('}');
  return out;
}

Result<std::optional<std::string>> PatchTailOf(std::string_view topic, std::string_view raw,
                                               const PatchPlan& plan) {
  KESH_ASSIGN_OR_RETURN(std::string data, PatchDataOf(topic, raw, plan));
  if (data.size() > raw.size() / 2) return std::optional<std::string>();
  // The brace closes the object that PatchHead leaves open.
  data.append("}\n");
  return std::optional<std::string>(std::move(data));
}

namespace {

struct Patch {
  std::string type = "patch";
  Time at;
  std::string topic;
  int64_t base_rev = 0;
  int64_t rev = 0;
  std::string cause;
};
KESH_JSON_RECORD(Patch,
    KESH_F(type, "type"),
    KESH_F(at, "at", wire::kTime),
    KESH_F(topic, "topic"),
    KESH_F(base_rev, "base_rev"),
    KESH_F(rev, "rev"),
    KESH_F(cause, "cause", json::kOmitEmpty));

}  // namespace

std::string PatchHead(Time at, std::string_view topic, int64_t base, int64_t rev,
                      std::string_view cause) {
  Patch p;
  p.at = at;
  p.topic = topic;
  p.base_rev = base;
  p.rev = rev;
  p.cause = cause;
  Result<std::string> out = json::Encode(p);
  std::string head = out ? std::move(*out) : std::string("{");
  // Drops the closing brace of the encoded record so that the data member can follow as its last
  // one.
  head.pop_back();
  head.append(",\"data\":");
  return head;
}

}  // namespace kesh::server

namespace kesh::json {

Status Codec<server::Protocol>::Decode(DecodeState&, const Value& v, server::Protocol& out) {
  if (!v.valid() || v.IsNull()) {
    out.level = 0;
    return Ok();
  }
  out.level = 1;
  if (std::optional<double> d = v.Double(); d && v.IsNumber() && *d >= 2) {
    // The cap is applied before the cast, so a huge number never reaches the conversion to int:
    // 2.9 gives 2 and 100 gives 4.
    out.level = *d >= 4 ? 4 : static_cast<int>(std::floor(*d));
  }
  return Ok();
}

}  // namespace kesh::json
