#include "boardread/read.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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

// Thrown inside the fast reading only, and caught at its top.
struct Unsure {};

// A key that only a case-blind match would take for one of `known` (each
// plain ASCII). Most keys a board meets are members it does not show: an
// ASCII key of another length can match none, so only the rest pay for
// Unicode folding.
void RefuseFolded(std::string_view key, std::initializer_list<std::string_view> known) {
  // Every known word is lower-case ASCII and the exact match was tried:
  // an ASCII key with no capital folds to itself and can match none. Such
  // a key, the usual one, is told eight bytes at a time.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  bool plain = true;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    // With every byte below 0x80 the sums carry into no other byte: each
    // byte's high bit says whether it is at least 'A', or past 'Z'.
    const uint64_t from_a = (w + kOnes * (0x80 - 'A')) & kHighs;
    const uint64_t past_z = (w + kOnes * (0x80 - 'Z' - 1)) & kHighs;
    if ((w & kHighs) != 0 || (from_a & ~past_z) != 0) {
      plain = false;
      break;
    }
  }
  for (; plain && i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    plain = c < 0x80 && !(c >= 'A' && c <= 'Z');
  }
  if (plain) return;
  bool ascii = true, capital = false;
  for (const char c : key) {
    ascii &= static_cast<unsigned char>(c) < 0x80;
    capital |= c >= 'A' && c <= 'Z';
  }
  if (ascii && !capital) return;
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

namespace ond = simdjson::ondemand;

// Deeper values go to the general parse; the walk's own stack stays small.
constexpr int kMaxDepth = 1024;

void Check(simdjson::error_code e) {
  if (e != simdjson::SUCCESS) throw Unsure{};
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string value's text, consumed. A string without an escape is read where
// it lies (its bytes were checked as UTF-8 without control characters when
// the line was indexed); one with an escape is unescaped, which checks every
// escape. The view lasts as long as the line's parse.
std::string_view StringOf(ond::value& v) {
  const std::string_view token = v.raw_json_token();
  size_t end = token.size();
  while (end > 0 && IsJSONSpace(token[end - 1])) --end;
  if (end >= 2 && token[0] == '"' && token[end - 1] == '"') {
    const std::string_view body = token.substr(1, end - 2);
    if (body.find('\\') == std::string_view::npos) {
      ond::raw_json_string raw;
      Check(v.get_raw_json_string().get(raw));
      return body;
    }
  }
  std::string_view s;
  Check(v.get_string().get(s));
  return s;
}

// A member's key, as StringOf reads a string.
std::string_view KeyOf(ond::field& f) {
  const char* p = f.key().raw();
  // The first quote or backslash, eight bytes at a time: the line's index
  // found every string closed, and the line is read with room after it, so
  // a word past the closing quote is still the line's or its room. A key is
  // short, and a byte at a time mispredicts where it ends.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t at = 0;
  for (;;) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    const uint64_t quote = w ^ (kOnes * static_cast<unsigned char>('"'));
    const uint64_t slash = w ^ (kOnes * static_cast<unsigned char>('\\'));
    // Each mask's lowest bit marks its first such byte exactly.
    const uint64_t found = ((quote - kOnes) & ~quote & kHighs) | ((slash - kOnes) & ~slash & kHighs);
    if (found != 0) {
      at += static_cast<size_t>(std::countr_zero(found)) / 8;
      break;
    }
    at += 8;
  }
  if (p[at] == '"') return std::string_view(p, at);
  std::string_view k;
  Check(f.unescaped_key().get(k));
  return k;
}

bool TakeNull(ond::value& v) {
  ond::json_type t{};
  Check(v.type().get(t));
  if (t != ond::json_type::null) return false;
  bool is = false;
  Check(v.is_null().get(is));
  if (!is) throw Unsure{};
  return true;
}

// Consumes a value the board does not show, checking its syntax whole, so
// that a line read here is one the general parse accepts too.
void Skip(ond::value& v, int depth) {
  if (depth > kMaxDepth) throw Unsure{};
  ond::json_type t{};
  Check(v.type().get(t));
  switch (t) {
    case ond::json_type::object: {
      ond::object o;
      Check(v.get_object().get(o));
      for (auto member : o) {
        Check(member.error());
        ond::field& f = member.value_unsafe();
        (void)KeyOf(f);
        Skip(f.value(), depth + 1);
      }
      return;
    }
    case ond::json_type::array: {
      ond::array a;
      Check(v.get_array().get(a));
      for (auto item : a) {
        Check(item.error());
        Skip(item.value_unsafe(), depth + 1);
      }
      return;
    }
    case ond::json_type::string:
      (void)StringOf(v);
      return;
    case ond::json_type::number: {
      ond::number n;
      Check(v.get_number().get(n));
      return;
    }
    case ond::json_type::boolean: {
      bool b = false;
      Check(v.get_bool().get(b));
      return;
    }
    case ond::json_type::null:
      if (!TakeNull(v)) throw Unsure{};
      return;
  }
  throw Unsure{};
}

// The room the line's board writes its texts into. Every text read is a
// string of the line, no longer unescaped than written, so a room the
// line's size holds them all, a repeated key's included.
thread_local BoardRoom* room = nullptr;

// Each read member starts from its default, so that of a repeated key the
// last counts whole, as in the records; null leaves the default.
void ReadString(ond::value& v, std::string_view& out) {
  out = {};
  // Nearly every such member is a string: one begun with a quote needs no
  // look at its type first.
  const std::string_view token = v.raw_json_token();
  if (token.empty() || token[0] != '"') {
    if (TakeNull(v)) return;
  }
  const std::string_view s = StringOf(v);
  if (s.size() > room->left()) throw Unsure{};
  out = room->Put(s);
}

void ReadBool(ond::value& v, bool& out) {
  out = false;
  if (TakeNull(v)) return;
  Check(v.get_bool().get(out));
}

void ReadInt(ond::value& v, int64_t& out) {
  out = 0;
  if (TakeNull(v)) return;
  // Only a number written as an integer that fits: 1.0, 1e3 and the
  // integers past int64 go to the records.
  ond::number_type nt{};
  Check(v.get_number_type().get(nt));
  if (nt != ond::number_type::signed_integer) throw Unsure{};
  Check(v.get_int64().get(out));
}

// The last stamp read and its time: a board's tasks often share their
// stamps (filed in the same second), each read from its text alone.
struct LastStamp {
  char text[40];
  size_t size = 0;  // 0: none
  Time at;
};
thread_local LastStamp last_stamp;

void ReadTime(ond::value& v, std::optional<Time>& out) {
  out.reset();
  if (TakeNull(v)) return;
  const std::string_view s = StringOf(v);
  if (s == "0001-01-01T00:00:00Z") {
    out = Time{};
    return;
  }
  LastStamp& last = last_stamp;
  if (last.size != 0 && std::string_view(last.text, last.size) == s) {
    out = last.at;
    return;
  }
  Result<Time> t = ParseRFC3339(s);
  if (!t) throw Unsure{};
  out = *t;
  if (!s.empty() && s.size() <= sizeof last.text) {
    std::memcpy(last.text, s.data(), s.size());
    last.size = s.size();
    last.at = *t;
  }
}

ond::object ObjectOf(ond::value& v) {
  ond::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) throw Unsure{};
  return o;
}

// Calls one(key, value) for every member of the object v, in order.
template <class F>
void Members(ond::value& v, int depth, F&& one) {
  if (depth > kMaxDepth) throw Unsure{};
  for (auto member : ObjectOf(v)) {
    Check(member.error());
    ond::field& f = member.value_unsafe();
    one(KeyOf(f), f.value());
  }
}

template <class T, class F>
void ReadList(ond::value& v, int depth, std::vector<T>& out, F&& one, size_t expect = 0) {
  out.clear();
  if (TakeNull(v)) return;
  ond::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) throw Unsure{};
  out.reserve(expect);
  for (auto item : a) {
    Check(item.error());
    out.emplace_back();
    one(item.value_unsafe(), depth + 1, out.back());
  }
}

void ReadStanding(ond::value& v, int depth, BoardStanding& s) {
  Members(v, depth, [&](std::string_view key, ond::value& m) {
    if (key == "word") ReadString(m, s.word);
    else if (key == "line") ReadString(m, s.line);
    else if (key == "since") ReadTime(m, s.since);
    else {
      RefuseFolded(key, {"word", "line", "since"});
      Skip(m, depth + 1);
    }
  });
}

void ReadTask(ond::value& v, int depth, BoardTask& t) {
  t.texts.block = room->Block();
  Members(v, depth, [&](std::string_view key, ond::value& m) {
    if (key == "id") ReadString(m, t.id);
    else if (key == "title") ReadString(m, t.title);
    else if (key == "state") ReadString(m, t.state);
    else if (key == "reserved_for") ReadString(m, t.reserved_for);
    else if (key == "age_s") ReadInt(m, t.age_s);
    else if (key == "created_at") ReadTime(m, t.created_at);
    else if (key == "standing") {
      t.standing.reset();
      if (!TakeNull(m)) ReadStanding(m, depth + 1, t.standing.emplace());
    } else {
      RefuseFolded(key, {"id", "title", "state", "reserved_for", "age_s", "created_at", "standing"});
      Skip(m, depth + 1);
    }
  });
}

void ReadQuestion(ond::value& v, int depth, BoardQuestion& q) {
  Members(v, depth, [&](std::string_view key, ond::value& m) {
    if (key == "task") ReadString(m, q.task);
    else if (key == "question") ReadString(m, q.question);
    else {
      RefuseFolded(key, {"task", "question"});
      Skip(m, depth + 1);
    }
  });
}

// The most tasks an agent's counts make room for ahead: a count is only a
// hint of how long the list is.
constexpr int64_t kMostExpected = 1 << 14;

void ReadAgent(ond::value& v, int depth, BoardAgent& a) {
  // The queue's counts, which come before its tasks, say how many to make
  // room for, so that the list is not moved as it grows.
  int64_t expect = 0;
  a.texts.block = room->Block();
  Members(v, depth, [&](std::string_view key, ond::value& m) {
    if (key == "agent") ReadString(m, a.agent);
    else if (key == "queue_summary") ReadString(m, a.queue_summary);
    else if (key == "piling_up") ReadBool(m, a.piling_up);
    else if (key == "capacity") ReadString(m, a.capacity);
    else if (key == "capacity_conflict") ReadString(m, a.capacity_conflict);
    else if (key == "questions") ReadList(m, depth + 1, a.questions, ReadQuestion);
    else if (key == "tasks")
      ReadList(m, depth + 1, a.tasks, ReadTask, static_cast<size_t>(std::min(expect, kMostExpected)));
    else {
      RefuseFolded(key, {"agent", "queue_summary", "piling_up", "capacity", "capacity_conflict", "questions",
                         "tasks"});
      if (key == "active" || key == "ready" || key == "taken" || key == "blocked" || key == "waiting_for_human") {
        ond::json_type t{};
        Check(m.type().get(t));
        if (t == ond::json_type::number) {
          ond::number n;
          Check(m.get_number().get(n));
          if (n.is_int64()) expect += std::clamp<int64_t>(n.get_int64(), 0, kMostExpected);
          return;
        }
      }
      Skip(m, depth + 1);
    }
  });
}

void ReadBoard(ond::value& v, int depth, BoardWork& w) {
  w = {};
  Members(v, depth, [&](std::string_view key, ond::value& m) {
    if (key == "agents") ReadList(m, depth + 1, w.agents, ReadAgent);
    else if (key == "note") ReadString(m, w.note);
    else {
      RefuseFolded(key, {"agents", "note"});
      Skip(m, depth + 1);
    }
  });
}

// How a line's data member was read: as a snapshot's topics, as the work
// topic's value, or only checked.
enum class DataAs { kNone, kSnapshot, kTopic };

// What a snapshot's data held under its exact key "work".
enum class SnapshotWork { kNotObject, kAbsent, kNull, kBoard };

// The parse is one pass from the line's start, and a line's meaning rests on
// members that may come in any order: data is read as type and topic say
// when it is met, and a line whose later members say otherwise goes to the
// general parse.
LineSays ReadLine(ond::parser& parser, const simdjson::padded_string_view& line, BoardWork& out) {
  ond::document doc;
  if (parser.iterate(line).get(doc) != simdjson::SUCCESS) return LineSays::kUnsure;
  ond::json_type root_type;
  if (doc.type().get(root_type) != simdjson::SUCCESS) return LineSays::kUnsure;
  if (root_type != ond::json_type::object) return LineSays::kNothing;
  ond::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return LineSays::kUnsure;
  std::string_view type, name;
  bool type_bad = false, name_bad = false;
  bool data_seen = false, data_null = false;
  DataAs data_as = DataAs::kNone;
  SnapshotWork snap = SnapshotWork::kAbsent;
  auto as_now = [&] {
    if (type_bad || name_bad) return DataAs::kNone;
    if (type == "snapshot") return DataAs::kSnapshot;
    if (name == kTopic) return DataAs::kTopic;
    return DataAs::kNone;
  };
  for (auto member : root) {
    ond::field f;
    Check(std::move(member).get(f));
    const std::string_view key = KeyOf(f);
    ond::value& v = f.value();
    if (key == "type" || key == "topic") {
      std::string_view& into = key == "type" ? type : name;
      bool& bad = key == "type" ? type_bad : name_bad;
      into = {};
      bad = false;
      if (TakeNull(v)) continue;
      ond::json_type t{};
      Check(v.type().get(t));
      if (t == ond::json_type::string) {
        into = StringOf(v);
      } else {
        // Not a string: the records refuse the line.
        bad = true;
        Skip(v, 1);
      }
    } else if (key == "data") {
      data_seen = true;
      data_null = false;
      out = {};
      snap = SnapshotWork::kAbsent;
      data_as = as_now();
      if (data_as == DataAs::kSnapshot) {
        ond::json_type t{};
        Check(v.type().get(t));
        if (t != ond::json_type::object) {
          snap = SnapshotWork::kNotObject;
          Skip(v, 1);
          continue;
        }
        // A snapshot's topics are a map: its exact key only.
        Members(v, 1, [&](std::string_view topic, ond::value& m) {
          if (topic != kTopic) return Skip(m, 2);
          out = {};
          if (TakeNull(m)) {
            snap = SnapshotWork::kNull;
            return;
          }
          snap = SnapshotWork::kBoard;
          ReadBoard(m, 2, out);
        });
      } else if (data_as == DataAs::kTopic) {
        data_null = TakeNull(v);
        if (!data_null) ReadBoard(v, 1, out);
      } else {
        Skip(v, 1);
      }
    } else {
      RefuseFolded(key, {"type", "topic", "data"});
      Skip(v, 1);
    }
  }
  // Nothing may follow the line's object.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) throw Unsure{};
  if (type_bad || name_bad) return LineSays::kNothing;
  const DataAs want = as_now();
  if (want == DataAs::kNone) return LineSays::kNothing;
  if (!data_seen) return want == DataAs::kSnapshot ? LineSays::kNoValue : LineSays::kUnsure;
  if (want != data_as) return LineSays::kUnsure;
  if (want == DataAs::kSnapshot) return snap == SnapshotWork::kBoard ? LineSays::kBoard : LineSays::kNoValue;
  return data_null ? LineSays::kUnsure : LineSays::kBoard;
}

LineSays ReadLineSafely(ond::parser& parser, const simdjson::padded_string_view& line, BoardWork& out) {
  try {
    return ReadLine(parser, line, out);
  } catch (const Unsure&) {
    return LineSays::kUnsure;
  } catch (const std::exception&) {
    return LineSays::kUnsure;
  }
}

}  // namespace

struct LineReader::Impl {
  ond::parser parser;
  // A line without room after it is read from this copy.
  simdjson::padded_string copy;
};

LineReader::LineReader() : impl_(std::make_unique<Impl>()) {}
LineReader::~LineReader() = default;

LineSays LineReader::Read(const std::string& line, BoardWork& out) {
  out = {};
  BoardRoom texts(line.size());
  room = &texts;
  LineSays says;
  if (line.capacity() - line.size() >= simdjson::SIMDJSON_PADDING) {
    says = ReadLineSafely(impl_->parser, simdjson::padded_string_view(line.data(), line.size(), line.capacity()), out);
  } else {
    impl_->copy = simdjson::padded_string(line);
    says = ReadLineSafely(impl_->parser, impl_->copy, out);
  }
  room = nullptr;
  if (says != LineSays::kBoard) out = {};
  else out.texts.block = texts.Block();
  return says;
}

}  // namespace kesh::boardread
