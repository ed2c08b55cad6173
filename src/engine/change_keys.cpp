#include "engine/change_keys.h"

#include <memory>
#include <unordered_map>

#include "base/json_read.h"
#include "engine/catalog.h"
#include "engine/fast_inputs.h"
#include "engine/tables.h"
#include "wire/topics_outputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::engine {
namespace {

template <class T>
std::string EncodedOrEmpty(const T& v) {
  Result<std::string> r = json::Encode(v);
  return r ? std::move(*r) : std::string();
}

// The top-level members of a key that is an object; empty otherwise.
std::map<std::string, std::string, std::less<>> MembersOf(std::string_view key) {
  std::map<std::string, std::string, std::less<>> out;
  Result<json::Document> doc = json::Document::Parse(key);
  if (!doc) return out;
  json::Value root = doc->root();
  if (!root.IsObject()) return out;
  root.ForEachMember([&](std::string_view k, json::Value v) {
    out[std::string(k)] = std::string(v.RawText());
    return true;
  });
  return out;
}

// The members of one record; a JSON null counts as a record with none.
bool RecordOf(json::Value v, RawRecord& out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  v.ForEachMember([&](std::string_view k, json::Value m) {
    out[std::string(k)] = std::string(m.RawText());
    return true;
  });
  return true;
}

// The plan steps waiting on the owner that the team page finds in a team
// topic. The team page is not part of this program yet, so a decodable key
// names none.
std::vector<std::pair<std::string, std::string>> PlanStepsWaitingIn(json::Value /*team*/) {
  return {};
}

}  // namespace

std::string ChangeKeyOf(const wire::TopicValue& v) {
  if (!v) return std::string(kNullKey);
  if (const wire::Health* h = v.As<wire::Health>()) {
    wire::Health c = *h;
    c.checked_at = Time{};
    for (wire::Card& card : c.cards) card.checked_at = Time{};
    return EncodedOrEmpty(c);
  }
  if (const wire::Watch* w = v.As<wire::Watch>()) {
    wire::Watch c = *w;
    c.observed_at = Time{};
    bool ongoing = false;
    for (const wire::BlindPeriod& b : c.blind_periods) ongoing = ongoing || b.ongoing;
    if (ongoing) {
      for (wire::BlindPeriod& b : c.blind_periods) {
        if (!b.ongoing) continue;
        b.duration_s = 0;
        if (b.source.empty() && !b.unbounded) c.blind_s = 0;
      }
    }
    return EncodedOrEmpty(c);
  }
  if (v.Steady()) {
    Result<std::string> k = v.ChangeKey();
    if (k) return std::move(*k);
  }
  Result<std::string> j = v.JSON();
  return j ? std::move(*j) : std::string();
}

std::pair<RawRecords, bool> RecordsOf(std::string_view raw) {
  RawRecords out;
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc) return {{}, false};
  json::Value root = doc->root();
  if (root.IsArray() && root.size() > 0) {
    bool ok = true;
    size_t i = 0;
    root.ForEachElement([&](json::Value el) {
      RawRecord rec;
      if (!RecordOf(el, rec)) {
        ok = false;
        return false;
      }
      std::string id;
      for (std::string_view member : {"id", "key", "repository", "name", "agent"}) {
        auto it = rec.find(member);
        if (it != rec.end()) {
          id = it->second;
          break;
        }
      }
      if (id.empty()) id = std::to_string(i);
      out[id] = std::move(rec);
      i++;
      return true;
    });
    if (ok) return {std::move(out), true};
    return {{}, false};
  }
  if (root.IsObject() && root.size() > 0) {
    bool ok = true;
    root.ForEachMember([&](std::string_view k, json::Value v) {
      RawRecord rec;
      if (!RecordOf(v, rec)) {
        ok = false;
        return false;
      }
      out[std::string(k)] = std::move(rec);
      return true;
    });
    if (ok) return {std::move(out), true};
  }
  return {{}, false};
}

std::set<std::string, std::less<>> MovedFields(std::string_view old_key, std::string_view new_key) {
  std::set<std::string, std::less<>> out;
  auto a = MembersOf(old_key);
  auto b = MembersOf(new_key);
  std::set<std::string, std::less<>> names;
  for (const auto& [k, _] : a) names.insert(k);
  for (const auto& [k, _] : b) names.insert(k);
  auto raw = [](const auto& m, const std::string& k) -> std::string_view {
    auto it = m.find(k);
    return it == m.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const std::string& name : names) {
    std::string_view ra = raw(a, name), rb = raw(b, name);
    if (ra == rb) continue;
    auto [old_recs, old_is] = RecordsOf(ra);
    auto [new_recs, new_is] = RecordsOf(rb);
    if (!old_is && !new_is) {
      out.insert(name);
      continue;
    }
    for (const auto& [id, nrec] : new_recs) {
      auto o = old_recs.find(id);
      if (o == old_recs.end()) {
        out.insert("#rows");
        continue;
      }
      const RawRecord& orec = o->second;
      for (const auto& [m, v] : nrec) {
        auto ov = orec.find(m);
        if (ov == orec.end() || ov->second != v) out.insert(m);
      }
      for (const auto& [m, _] : orec)
        if (!nrec.contains(m)) out.insert(m);
    }
    for (const auto& [id, _] : old_recs)
      if (!new_recs.contains(id)) out.insert("#rows");
  }
  return out;
}

std::string KeyPlansWaiting(std::string_view key) {
  if (key == kNullKey) return "";
  Result<json::Document> doc = json::Document::Parse(key);
  if (!doc || !doc->root().IsObject()) return "!";
  std::string out;
  for (const auto& [step, repository] : PlanStepsWaitingIn(doc->root())) {
    out += step;
    out.push_back('\0');
    out += repository;
    out.push_back('\n');
  }
  return out;
}

std::set<std::string, std::less<>> TopicFields(std::string_view topic, std::string_view old_key,
                                               std::string_view new_key) {
  std::set<std::string, std::less<>> out = MovedFields(old_key, new_key);
  if (topic == "team" && KeyPlansWaiting(old_key) != KeyPlansWaiting(new_key))
    out.insert("#team_plans_waiting");
  return out;
}

namespace {

// Where the fast inputs hold each topic: a typed reference, or a topic
// value for the topics whose records other components will define.
struct FastField {
  wire::TopicValue (*get)(const FastInputs&);
  void (*set)(FastInputs&, const wire::TopicValue&);
};

#define KESH_TYPED(name, member, T)                                                 \
  {                                                                                 \
    name, {                                                                         \
      [](const FastInputs& f) { return wire::TopicValue::Of(f.member); },           \
          [](FastInputs& f, const wire::TopicValue& v) { f.member = v.Share<T>(); } \
    }                                                                               \
  }
#define KESH_VALUE(name, member)                                         \
  {                                                                      \
    name, {                                                              \
      [](const FastInputs& f) { return f.member; },                      \
          [](FastInputs& f, const wire::TopicValue& v) { f.member = v; } \
    }                                                                    \
  }

const std::unordered_map<std::string_view, FastField>& TopicFieldsOfFast() {
  static const std::unordered_map<std::string_view, FastField> m = {
      KESH_TYPED("runtimes", rt, wire::Runtimes),
      KESH_TYPED("spend", sp, wire::Spend),
      KESH_TYPED("health", health, wire::Health),
      KESH_TYPED("agents", ag, wire::Agents),
      KESH_TYPED("sessions", ses, wire::Sessions),
      KESH_TYPED("watch", watch, wire::Watch),
      KESH_TYPED("outputs", outs, wire::Outputs),
      KESH_TYPED("definitions", defs, wire::Definitions),
      KESH_TYPED("runs", runs, wire::Runs),
      KESH_TYPED("messages", msgs, wire::Messages),
      KESH_VALUE("flowcharts", fc),
      KESH_TYPED("work", work, wire::Work),
      KESH_VALUE("plans", plans),
      KESH_VALUE("mirel", mirel),
      KESH_VALUE("explorations", explorations),
      KESH_VALUE("onboard", onboard),
      KESH_VALUE("team", team),
      KESH_VALUE("repository_maps", maps),
      KESH_VALUE("scopes", scopes),
      KESH_VALUE("workspaces", workspaces),
      KESH_VALUE("arrival", arrival),
      KESH_VALUE("scratchpad", scratch),
  };
  return m;
}
#undef KESH_TYPED
#undef KESH_VALUE

}  // namespace

wire::TopicValue HeldTopic(const FastInputs& f, std::string_view t) {
  auto it = TopicFieldsOfFast().find(t);
  return it == TopicFieldsOfFast().end() ? wire::TopicValue() : it->second.get(f);
}

void HoldTopic(FastInputs& f, std::string_view t, const wire::TopicValue& v) {
  auto it = TopicFieldsOfFast().find(t);
  if (it != TopicFieldsOfFast().end()) it->second.set(f, v);
}

std::string KeyOf(FastInputs& f, std::string_view topic) {
  auto it = f.keys.find(std::string(topic));
  if (it != f.keys.end()) return it->second ? *it->second : std::string();
  std::string key = ChangeKeyOf(HeldTopic(f, topic));
  f.keys[std::string(topic)] = std::make_shared<const std::string>(key);
  return key;
}

DerivedMarksResult DerivedMarks(const Catalog& catalog, std::string_view topic,
                                const std::set<std::string, std::less<>>& fields,
                                const std::function<bool(std::string_view)>& held) {
  DerivedMarksResult out;
  size_t unit = catalog.UnitOf(topic);
  for (const TopicEdge& e : DerivedTopicEdges()) {
    if (std::find(e.from.begin(), e.from.end(), topic) == e.from.end()) continue;
    bool applies = false;
    for (std::string_view f : e.fields) {
      if (f == "*" || fields.contains(f)) {
        applies = true;
        break;
      }
    }
    if (!applies) continue;
    for (std::string_view t : e.to) {
      if (catalog.UnitOf(t) == unit) {
        if (held && held(t)) out.carried.emplace_back(t);
      } else {
        out.marks.emplace_back(t);
      }
    }
  }
  return out;
}

}  // namespace kesh::engine
