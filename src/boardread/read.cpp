#include "boardread/read.h"

#include <simdjson.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::boardread {

namespace {

constexpr std::string_view kTopic = "work";

using simdjson::dom::element;
using simdjson::dom::element_type;

// Thrown inside the fast reading only, and caught at its top.
struct Unsure {};

bool IsASCII(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A key that only a case-blind match would take for one of `known` (each
// plain ASCII). Most keys a board meets are members it does not show: an
// ASCII key of another length can match none, so only the rest pay for
// Unicode folding.
void RefuseFolded(std::string_view key, std::initializer_list<std::string_view> known) {
  const bool ascii = IsASCII(key);
  for (std::string_view k : known) {
    // Between two ASCII words Unicode folding is ASCII's.
    const bool folded =
        ascii ? key.size() == k.size() && std::equal(key.begin(), key.end(), k.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        })
              : EqualFold(key, k);
    if (folded) throw Unsure{};
  }
}

bool IsNull(const element& e) { return e.type() == element_type::NULL_VALUE; }

// A string member; null leaves it as it was, as the records do.
void ReadString(const element& e, std::string& out) {
  if (IsNull(e)) return;
  std::string_view v;
  if (e.get_string().get(v) != simdjson::SUCCESS) throw Unsure{};
  out.assign(v);
}

void ReadBool(const element& e, bool& out) {
  if (IsNull(e)) return;
  if (e.get_bool().get(out) != simdjson::SUCCESS) throw Unsure{};
}

void ReadInt(const element& e, int64_t& out) {
  if (IsNull(e)) return;
  // Only a number written as an integer: 1.0 and 1e3 go to the records.
  if (e.type() != element_type::INT64) throw Unsure{};
  if (e.get_int64().get(out) != simdjson::SUCCESS) throw Unsure{};
}

void ReadTime(const element& e, std::optional<Time>& out) {
  if (IsNull(e)) {
    out.reset();
    return;
  }
  std::string_view v;
  if (e.get_string().get(v) != simdjson::SUCCESS) throw Unsure{};
  if (v == "0001-01-01T00:00:00Z") {
    out = Time{};
    return;
  }
  Result<Time> t = ParseRFC3339(v);
  if (!t) throw Unsure{};
  out = *t;
}

simdjson::dom::object ObjectOf(const element& e) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) throw Unsure{};
  return o;
}

template <class T, class F>
void ReadList(const element& e, std::vector<T>& out, F&& one) {
  out.clear();
  if (IsNull(e)) return;
  simdjson::dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) throw Unsure{};
  out.reserve(a.size());
  for (element item : a) {
    out.emplace_back();
    one(item, out.back());
  }
}

void ReadStanding(const element& e, BoardStanding& s) {
  for (auto [key, v] : ObjectOf(e)) {
    if (key == "word") ReadString(v, s.word);
    else if (key == "line") ReadString(v, s.line);
    else if (key == "since") ReadTime(v, s.since);
    else RefuseFolded(key, {"word", "line", "since"});
  }
}

void ReadTask(const element& e, BoardTask& t) {
  for (auto [key, v] : ObjectOf(e)) {
    if (key == "id") ReadString(v, t.id);
    else if (key == "title") ReadString(v, t.title);
    else if (key == "state") ReadString(v, t.state);
    else if (key == "reserved_for") ReadString(v, t.reserved_for);
    else if (key == "age_s") ReadInt(v, t.age_s);
    else if (key == "created_at") ReadTime(v, t.created_at);
    else if (key == "standing") {
      if (IsNull(v)) {
        t.standing.reset();
      } else {
        if (!t.standing) t.standing.emplace();
        ReadStanding(v, *t.standing);
      }
    } else {
      RefuseFolded(key, {"id", "title", "state", "reserved_for", "age_s", "created_at", "standing"});
    }
  }
}

void ReadQuestion(const element& e, BoardQuestion& q) {
  for (auto [key, v] : ObjectOf(e)) {
    if (key == "task") ReadString(v, q.task);
    else if (key == "question") ReadString(v, q.question);
    else RefuseFolded(key, {"task", "question"});
  }
}

void ReadAgent(const element& e, BoardAgent& a) {
  for (auto [key, v] : ObjectOf(e)) {
    if (key == "agent") ReadString(v, a.agent);
    else if (key == "queue_summary") ReadString(v, a.queue_summary);
    else if (key == "piling_up") ReadBool(v, a.piling_up);
    else if (key == "capacity") ReadString(v, a.capacity);
    else if (key == "capacity_conflict") ReadString(v, a.capacity_conflict);
    else if (key == "questions") ReadList(v, a.questions, ReadQuestion);
    else if (key == "tasks") ReadList(v, a.tasks, ReadTask);
    else
      RefuseFolded(key, {"agent", "queue_summary", "piling_up", "capacity", "capacity_conflict", "questions",
                         "tasks"});
  }
}

void ReadBoard(const element& e, BoardWork& w) {
  for (auto [key, v] : ObjectOf(e)) {
    if (key == "agents") ReadList(v, w.agents, ReadAgent);
    else if (key == "note") ReadString(v, w.note);
    else RefuseFolded(key, {"agents", "note"});
  }
}

LineSays ReadLine(simdjson::dom::parser& parser, const std::string& line, BoardWork& out) {
  element root;
  const bool room = line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING;
  if (parser.parse(line.data(), line.size(), !room).get(root) != simdjson::SUCCESS) return LineSays::kUnsure;
  try {
    if (root.type() != element_type::OBJECT) return LineSays::kNothing;
    std::string_view type, name;
    std::optional<element> data;
    // The last of a repeated key counts, as in the records.
    for (auto [key, v] : ObjectOf(root)) {
      if (key == "type" || key == "topic") {
        std::string_view& into = key == "type" ? type : name;
        into = {};
        if (IsNull(v)) continue;
        if (v.get_string().get(into) != simdjson::SUCCESS) return LineSays::kNothing;
      } else if (key == "data") {
        data = v;
      } else {
        RefuseFolded(key, {"type", "topic", "data"});
      }
    }
    std::optional<element> value;
    if (type == "snapshot") {
      if (!data || data->type() != element_type::OBJECT) return LineSays::kNoValue;
      for (auto [key, v] : ObjectOf(*data))
        if (key == kTopic) value = v;
      if (!value || IsNull(*value)) return LineSays::kNoValue;
    } else if (name == kTopic) {
      if (!data || IsNull(*data)) return LineSays::kUnsure;
      value = data;
    } else {
      return LineSays::kNothing;
    }
    ReadBoard(*value, out);
    return LineSays::kBoard;
  } catch (const Unsure&) {
    out = {};
    return LineSays::kUnsure;
  } catch (const std::exception&) {
    out = {};
    return LineSays::kUnsure;
  }
}

}  // namespace

struct LineReader::Impl {
  simdjson::dom::parser parser;
};

LineReader::LineReader() : impl_(std::make_unique<Impl>()) {}
LineReader::~LineReader() = default;

LineSays LineReader::Read(const std::string& line, BoardWork& out) {
  out = {};
  const LineSays says = ReadLine(impl_->parser, line, out);
  if (says != LineSays::kBoard) out = {};
  return says;
}

}  // namespace kesh::boardread
