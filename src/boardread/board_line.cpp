// The board read straight from the daemon's reply line, in one pass over
// its text: no document is built. What the line says, and the board it
// reads, are those of the general reader's parse (json::Document) followed
// by BoardOfValue: the whole line is checked as JSON (a line that is not
// is read past), the shown members decode by the topic records' rules
// (board.cpp's Shown records) and every other member is only checked.
// A text with neither escape nor invalid UTF-8 is a view into the line
// itself, which the board keeps.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_lex.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "boardread/board.h"
#include "wire/questions.h"
#include "wire/topics_work.h"

namespace kesh::boardread {
namespace {

// The line and the texts that had to be decoded out of it: the room of
// the board's texts.
struct Held {
  std::string line;
  std::deque<std::string> decoded;
};

constexpr size_t kMaxDepth = 10000;  // as the general reader's scanner
constexpr std::string_view kGoZero = "0001-01-01T00:00:00Z";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t Hex4(std::string_view s) {
  char32_t r = 0;
  for (char c : s.substr(0, 4)) r = r * 16 + static_cast<char32_t>(Hex(c));
  return r;
}

// The content of a checked string literal (quotes removed) decoded as
// the JSON reader reads it: escapes resolved, a lone surrogate and each
// invalid byte read as U+FFFD.
void Unescape(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      const char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: out.push_back(e); continue;
      }
      char32_t r = Hex4(raw.substr(i));
      i += 4;
      if (r >= 0xD800 && r < 0xE000) {
        char32_t low = 0;
        if (r < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' &&
            (low = Hex4(raw.substr(i + 2))) >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else {
          r = kRuneError;
        }
      }
      AppendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(raw.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(raw.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
}

// The index of the member a key names among names: the exact name, else the
// first equal without regard to case; -1 when none.
template <size_t N>
int Named(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (key == names[i]) return static_cast<int>(i);
  // The names are ASCII without capitals: a key of the same kind that is not
  // one of them byte for byte folds to none of them either.
  bool plain = true;
  for (char c : key) plain = plain && !(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) < 0x80;
  if (plain) return -1;
  for (size_t i = 0; i < N; ++i)
    if (EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

// Which of a record's members the next key may set. The general reader
// visits an object's members in the byte order of their keys, so of the
// keys that reach one member the greatest counts (the last of equal ones):
// a key below the one that set the member already is passed over.
template <size_t N>
class Setters {
 public:
  bool Takes(int field, std::string_view key, Held& held) {
    if (static_cast<size_t>(field) >= N) return false;
    std::string_view& was = by_[static_cast<size_t>(field)];
    if (was.data() != nullptr && key < was) return false;
    // The key's text may be the reader's scratch: kept where it stays.
    was = held.decoded.emplace_back(key);
    return true;
  }
  // Where the key is the member's own name, it needs no keeping.
  bool TakesExact(int field, std::string_view name) {
    if (static_cast<size_t>(field) >= N) return false;
    std::string_view& was = by_[static_cast<size_t>(field)];
    if (was.data() != nullptr && name < was) return false;
    was = name;
    return true;
  }

 private:
  std::array<std::string_view, N> by_{};
};

class LineReader {
 public:
  LineReader(std::string_view s, Held& held) : s_(s), held_(held) {}

  bool bad() const { return bad_; }
  bool wrong() const { return wrong_; }
  size_t at() const { return i_; }
  void Seek(size_t at) { i_ = at; }

  char Peek() {
    i_ = json::SkipSpace(s_, i_);
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // True at the end of the text, white space aside.
  bool AtEnd() { return Peek() == '\0' && i_ == s_.size(); }

  // Checks one value and steps past it.
  bool Skip() {
    std::vector<char> open;  // the containers entered: '{' or '['
    for (;;) {
      // A value.
      const char c = Peek();
      if (c == '{' || c == '[') {
        if (open.size() + depth_ >= kMaxDepth) return Bad();
        ++i_;
        const char close = c == '{' ? '}' : ']';
        if (Peek() == close) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: a comma and the next, or the containers' ends.
      for (;;) {
        if (open.empty()) return true;
        const char n = Peek();
        if (n == ',') {
          ++i_;
          if (open.back() == '{' && !Key()) return false;
          break;
        }
        if (n != (open.back() == '{' ? '}' : ']')) return Bad();
        ++i_;
        open.pop_back();
      }
    }
  }

  // Reads an object's members: f(key) reads or skips each value. A value
  // that is null leaves what it would read alone; one of another kind
  // is a wrong kind.
  template <class F>
  bool Members(F&& f) {
    if (Peek() != '{') return Bad();
    if (++depth_ >= kMaxDepth) return Bad();
    ++i_;
    if (Peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (Peek() != '"' || !String(&key, &key_)) return Bad();
      if (Peek() != ':') return Bad();
      ++i_;
      if (!f(key)) return false;
      const char n = Peek();
      ++i_;
      if (n == '}') break;
      if (n != ',') return Bad();
    }
    --depth_;
    return true;
  }

  template <class F>
  bool Elements(F&& f) {
    if (Peek() != '[') return Bad();
    if (++depth_ >= kMaxDepth) return Bad();
    ++i_;
    if (Peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!f()) return false;
      const char n = Peek();
      ++i_;
      if (n == ']') break;
      if (n != ',') return Bad();
    }
    --depth_;
    return true;
  }

  // A value of the wrong kind for its member: checked and passed over.
  bool Wrong() {
    wrong_ = true;
    return Skip();
  }

  bool Text(std::string_view& out) {
    const char c = Peek();
    if (c == '"') return String(&out, nullptr);
    if (c == 'n') return Literal("null");
    return Wrong();
  }
  bool Bool(bool& out) {
    const char c = Peek();
    if (c == 't' || c == 'f') {
      out = c == 't';
      return Literal(out ? "true" : "false");
    }
    if (c == 'n') return Literal("null");
    return Wrong();
  }
  bool Int(int64_t& out) {
    const char c = Peek();
    if (c == 'n') return Literal("null");
    if (c != '-' && (c < '0' || c > '9')) return Wrong();
    const size_t from = i_;
    bool integer = true;
    if (!Number(&integer)) return false;
    const std::string_view n = s_.substr(from, i_ - from);
    int64_t v = 0;
    const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
    if (!integer || r.ec != std::errc() || r.ptr != n.data() + n.size()) {
      wrong_ = true;
      return true;
    }
    out = v;
    return true;
  }
  // A time member of either form: null reads as none, a string as RFC 3339
  // text ("0001-01-01T00:00:00Z" as the zero time), anything else is the wrong kind.
  bool When(std::optional<Time>& out) {
    const char c = Peek();
    if (c == 'n') {
      out.reset();
      return Literal("null");
    }
    if (c != '"') return Wrong();
    std::string_view t;
    if (!String(&t, &key_)) return false;
    if (t == kGoZero) {
      out = Time{};
      return true;
    }
    Result<Time> parsed = ParseRFC3339(t);
    if (!parsed) {
      wrong_ = true;
      return true;
    }
    out = *parsed;
    return true;
  }
  // The text of the next value, checked.
  bool Span(std::string_view& out) {
    const size_t from = json::SkipSpace(s_, i_);
    if (!Skip()) return false;
    out = s_.substr(from, i_ - from);
    return true;
  }
  void MarkWrong() { wrong_ = true; }
  // Whether a wrong kind was met since the last call.
  bool TakeWrong() { return std::exchange(wrong_, false); }

  // At a quote: checks the literal; with out, its content as decoded, a view
  // into the line when nothing needs decoding, else into scratch or, without
  // scratch, a text the board keeps.
  bool String(std::string_view* out, std::string* scratch) {
    const size_t from = ++i_;
    bool plain = true, ascii = true;
    for (;;) {
      // Eight bytes at a time past those that need no look: no quote, no
      // backslash, no control byte, nothing above ASCII.
      while (i_ + 8 <= s_.size()) {
        uint64_t x;
        std::memcpy(&x, s_.data() + i_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        const uint64_t quote = x ^ (kOnes * '"'), slash = x ^ (kOnes * '\\');
        const uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (x - kOnes * 0x20) | x;
        if ((stop & kHigh) != 0) break;
        i_ += 8;
      }
      if (i_ >= s_.size()) return Bad();
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        if (++i_ >= s_.size()) return Bad();
        const char e = s_[i_];
        if (e == 'u') {
          if (i_ + 4 >= s_.size()) return Bad();
          for (size_t k = 1; k <= 4; ++k)
            if (Hex(s_[i_ + k]) < 0) return Bad();
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return Bad();
        ++i_;
        continue;
      }
      if (c < 0x20) return Bad();
      if (c >= 0x80) ascii = false;
      ++i_;
    }
    const std::string_view raw = s_.substr(from, i_ - from);
    ++i_;
    if (out == nullptr) return true;
    if (plain && (ascii || ValidUTF8(raw))) {
      *out = raw;
      return true;
    }
    std::string& dst = scratch != nullptr ? *scratch : held_.decoded.emplace_back();
    Unescape(raw, dst);
    *out = dst;
    return true;
  }

 private:
  bool Bad() {
    bad_ = true;
    return false;
  }

  // An object's key and its colon, checked.
  bool Key() {
    if (Peek() != '"' || !String(nullptr, nullptr)) return Bad();
    if (Peek() != ':') return Bad();
    ++i_;
    return true;
  }

  bool Scalar() {
    const char c = Peek();
    switch (c) {
      case '"': return String(nullptr, nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        bool integer = true;
        return Number(&integer);
      }
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Bad();
    i_ += word.size();
    return true;
  }

  // JSON's number grammar; integer: written without fraction or exponent.
  bool Number(bool* integer) {
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return Bad();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      *integer = false;
      ++i_;
      if (!digits()) return Bad();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      *integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return Bad();
    }
    return true;
  }

  std::string_view s_;
  Held& held_;
  size_t i_ = 0;
  size_t depth_ = 0;
  bool bad_ = false;
  bool wrong_ = false;
  std::string key_;  // a key or time's text, while it is looked at
};

constexpr std::array<std::string_view, 3> kStandingKeys = {"word", "line", "since"};
constexpr std::array<std::string_view, 7> kTaskKeys = {"id",           "title",      "state",   "reserved_for",
                                                       "age_s",        "created_at", "standing"};
constexpr std::array<std::string_view, 3> kQuestionKeys = {"task", "question", "answer"};
constexpr std::array<std::string_view, 7> kAgentKeys = {
    "agent", "queue_summary", "piling_up", "capacity", "capacity_conflict", "questions", "tasks"};
constexpr std::array<std::string_view, 2> kWorkKeys = {"agents", "note"};

// Reads one record's members: each key is matched to its field, and
// read(field, reader) reads the value of a field that takes it.
template <size_t N, class Read>
bool Record(LineReader& r, Held& held, const std::array<std::string_view, N>& keys, Read&& read) {
  const char c = r.Peek();
  if (c == 'n') return r.Skip();  // null leaves the record alone
  if (c != '{') return r.Wrong();
  Setters<N> set;
  return r.Members([&](std::string_view key) {
    const int f = Named(key, keys);
    if (f < 0) return r.Skip();
    const bool exact = key == keys[static_cast<size_t>(f)];
    if (!(exact ? set.TakesExact(f, keys[static_cast<size_t>(f)]) : set.Takes(f, key, held))) return r.Skip();
    return read(f, r);
  });
}

// A list member: null empties it, an array is read element by element.
template <class T, class ReadOne>
bool List(LineReader& r, std::vector<T>& out, ReadOne&& one) {
  const char c = r.Peek();
  out.clear();
  if (c == 'n') return r.Skip();
  if (c != '[') return r.Wrong();
  return r.Elements([&] { return one(out.emplace_back()); });
}

bool ReadStanding(LineReader& r, Held& held, std::optional<BoardStanding>& out) {
  if (r.Peek() == 'n') {
    out.reset();
    return r.Skip();
  }
  if (r.Peek() != '{') return r.Wrong();
  if (!out) out.emplace();
  BoardStanding& s = *out;
  return Record(r, held, kStandingKeys, [&](int f, LineReader& rr) {
    switch (f) {
      case 0: return rr.Text(s.word);
      case 1: return rr.Text(s.line);
      default: return rr.When(s.since);
    }
  });
}

bool ReadTask(LineReader& r, Held& held, BoardTask& t) {
  return Record(r, held, kTaskKeys, [&](int f, LineReader& rr) {
    switch (f) {
      case 0: return rr.Text(t.id);
      case 1: return rr.Text(t.title);
      case 2: return rr.Text(t.state);
      case 3: return rr.Text(t.reserved_for);
      case 4: return rr.Int(t.age_s);
      case 5: return rr.When(t.created_at);
      default: return ReadStanding(rr, held, t.standing);
    }
  });
}

bool ReadQuestion(LineReader& r, Held& held, BoardQuestion& q) {
  // The answer is read whole by its record (only whether there is one is
  // shown): few questions have one.
  std::optional<wire::QuestionAnswer> answer;
  const bool ok = Record(r, held, kQuestionKeys, [&](int f, LineReader& rr) {
    switch (f) {
      case 0: return rr.Text(q.task);
      case 1: return rr.Text(q.question);
      default: {
        std::string_view span;
        if (!rr.Span(span)) return false;
        if (!json::DecodeInto(span, answer)) rr.MarkWrong();
        return true;
      }
    }
  });
  q.answered = answer.has_value();
  return ok;
}

bool ReadAgent(LineReader& r, Held& held, BoardAgent& a) {
  return Record(r, held, kAgentKeys, [&](int f, LineReader& rr) {
    switch (f) {
      case 0: return rr.Text(a.agent);
      case 1: return rr.Text(a.queue_summary);
      case 2: return rr.Bool(a.piling_up);
      case 3: return rr.Text(a.capacity);
      case 4: return rr.Text(a.capacity_conflict);
      case 5: return List(rr, a.questions, [&](BoardQuestion& q) { return ReadQuestion(rr, held, q); });
      default: return List(rr, a.tasks, [&](BoardTask& t) { return ReadTask(rr, held, t); });
    }
  });
}

bool ReadWork(LineReader& r, Held& held, BoardWork& w) {
  return Record(r, held, kWorkKeys, [&](int f, LineReader& rr) {
    if (f == 1) return rr.Text(w.note);
    return List(rr, w.agents, [&](BoardAgent& a) { return ReadAgent(rr, held, a); });
  });
}

// Where a member of the line's root object stands: the exact key's last
// value, else the first value of a key equal without regard to case.
struct RootMember {
  size_t at = 0;
  bool exact = false, found = false;
  void Saw(std::string_view key, std::string_view name, size_t pos) {
    if (key == name) {
      *this = {pos, true, true};
    } else if (!exact && !found && EqualFold(key, name)) {
      *this = {pos, false, true};
    }
  }
};

}  // namespace

LineBoard BoardOfLine(std::string line) {
  auto held = std::make_shared<Held>();
  held->line = std::move(line);
  const std::string_view s = held->line;
  LineReader r(s, *held);
  // The envelope's members are found first, their values checked; the
  // board is read once it is known where it stands.
  RootMember type, topic, data, behind;
  if (r.Peek() != '{') {
    // Not an object: no topic in it, once it is known to be JSON at all.
    return LineBoard{LineSays::kNothing, {}};
  }
  // Our daemon writes the type and topic before the data: the board is then
  // read where it stands, in the one pass, and kept if the line's members
  // turn out to name it.
  std::optional<std::string_view> seen_type, seen_topic;
  BoardWork eager;
  bool eager_read = false, eager_wrong = false, eager_none = false;
  RootMember eager_type, eager_topic, eager_data;
  auto seen_text = [&](std::optional<std::string_view>& out) {
    out.reset();
    if (r.Peek() != '"') return r.Skip();
    std::string_view v;
    if (!r.String(&v, nullptr)) return false;
    out = v;
    return true;
  };
  const bool ok = r.Members([&](std::string_view key) {
    const size_t at = json::SkipSpace(s, r.at());
    type.Saw(key, "type", at);
    topic.Saw(key, "topic", at);
    data.Saw(key, "data", at);
    behind.Saw(key, "behind", at);
    if (key == "type") return seen_text(seen_type);
    if (key == "topic") return seen_text(seen_topic);
    if (key != "data" || !seen_type) return r.Skip();
    (void)r.TakeWrong();
    eager_type = type;
    eager_topic = topic;
    eager_data = data;
    eager_none = false;
    if (*seen_type == "snapshot") {
      // No work in the map (or no map) is no value.
      eager_read = true;
      eager_none = true;
      if (r.Peek() != '{') return r.Skip();
      if (!r.Members([&](std::string_view k) {
            if (k != wire::Work::kTopic || r.Peek() == 'n') return r.Skip();
            eager = BoardWork{};
            eager_none = false;
            return ReadWork(r, *held, eager);
          }))
        return false;
    } else if (seen_topic == wire::Work::kTopic) {
      eager = BoardWork{};
      eager_read = true;
      if (!ReadWork(r, *held, eager)) return false;
    } else {
      return r.Skip();
    }
    eager_wrong = r.TakeWrong();
    return true;
  });
  if (!ok || !r.AtEnd()) return LineBoard{LineSays::kNothing, {}};

  const std::shared_ptr<const char[]> block(held, held->line.data());
  // Only a snapshot answers the request for the current state; a member
  // that is not true says nothing.
  auto trails = [&] {
    if (!behind.found) return false;
    r.Seek(behind.at);
    return r.Peek() == 't';
  };
  auto keep = [&](BoardWork board, bool snapshot) {
    board.texts.block = block;
    for (BoardAgent& a : board.agents) {
      a.texts.block = block;
      for (BoardTask& t : a.tasks) t.texts.block = block;
    }
    return LineBoard{LineSays::kBoard, std::move(board), snapshot && trails()};
  };
  auto same = [](const RootMember& a, const RootMember& b) {
    return a.found == b.found && a.exact == b.exact && a.at == b.at;
  };
  if (eager_read && same(eager_type, type) && same(eager_topic, topic) && same(eager_data, data)) {
    if (eager_none) return LineBoard{LineSays::kNoValue, {}};
    if (eager_wrong) return LineBoard{LineSays::kUnreadable, {}};
    return keep(std::move(eager), seen_type == "snapshot");
  }

  auto text_at = [&](const RootMember& m, std::optional<std::string_view>& out) {
    out.reset();
    if (!m.found) return true;
    r.Seek(m.at);
    const char c = r.Peek();
    if (c == 'n') return true;
    if (c != '"') return false;
    std::string_view v;
    (void)r.String(&v, nullptr);
    out = v;
    return true;
  };
  std::optional<std::string_view> type_text, topic_text;
  // A member that is not a string reads as none, as a record would refuse
  // the line.
  if (!text_at(type, type_text) || !text_at(topic, topic_text)) return LineBoard{LineSays::kNothing, {}};

  size_t board_at = 0;
  if (type_text == "snapshot") {
    // A snapshot's topics are a map: its exact key only.
    if (!data.found) return LineBoard{LineSays::kNoValue, {}};
    r.Seek(data.at);
    if (r.Peek() != '{') return LineBoard{LineSays::kNoValue, {}};
    std::optional<size_t> work;
    (void)r.Members([&](std::string_view key) {
      if (key == wire::Work::kTopic) work = json::SkipSpace(s, r.at());
      return r.Skip();
    });
    if (!work) return LineBoard{LineSays::kNoValue, {}};
    r.Seek(*work);
    if (r.Peek() == 'n') return LineBoard{LineSays::kNoValue, {}};
    board_at = *work;
  } else {
    if (topic_text != wire::Work::kTopic) return LineBoard{LineSays::kNothing, {}};
    if (!data.found) return LineBoard{LineSays::kUnreadable, {}};
    board_at = data.at;
  }
  BoardWork board;
  r.Seek(board_at);
  (void)r.TakeWrong();
  if (!ReadWork(r, *held, board) || r.wrong()) return LineBoard{LineSays::kUnreadable, {}};
  return keep(std::move(board), type_text == "snapshot");
}

}  // namespace kesh::boardread
