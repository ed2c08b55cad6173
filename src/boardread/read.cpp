#include "boardread/read.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::boardread {

// The last stamp read and its time: a board's tasks often share their
// stamps (filed in the same second), each read from its text alone. Kept by
// the reader, from line to line.
struct LastStamp {
  char text[40];
  size_t size = 0;  // 0: none
  Time at;
};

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

// Deeper values go to the general parse; the walk's own stack stays small.
constexpr int kMaxDepth = 1024;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static_assert(std::endian::native == std::endian::little, "the eight-byte scans read the first byte lowest");

// What becomes of a string read: only checked, or a view that lasts as long
// as the line's read (of the line where it holds no escape, else of its
// unescaped text in the room), or a copy in the room, to outlive the line.
enum class Keep { kCheck, kLine, kRoom };

// One pass over one line, from its first byte to its last, every byte
// checked as the JSON grammar and UTF-8 have it (what the general parse
// accepts, or stricter): a fault anywhere throws Unsure. Never reads past
// the line's end.
class Walk {
 public:
  Walk(std::string_view line, BoardRoom& room, std::string& scratch, LastStamp& stamp)
      : p_(line.data()), end_(line.data() + line.size()), room_(room), scratch_(scratch), stamp_(stamp) {}

  LineSays Line(BoardWork& out);

 private:
  [[noreturn]] static void Refuse() { throw Unsure{}; }

  // The next byte that is not white space, left unread; '\0' at the end (a
  // byte no value starts with, as a NUL in the line is too).
  char Peek() {
    // The usual line is compact: its next byte is no white space.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return *p_;
    while (p_ < end_ && IsJSONSpace(*p_)) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() {
    (void)Peek();
    return p_ == end_;
  }
  void Expect(char c) {
    if (Peek() != c || p_ == end_) Refuse();
    ++p_;
  }
  bool Take(char c) {
    if (Peek() != c || p_ == end_) return false;
    ++p_;
    return true;
  }
  void Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) Refuse();
    p_ += w.size();
  }
  // A null, consumed; false (nothing consumed) for any other value.
  bool TakeNull() {
    if (Peek() != 'n') return false;
    Word("null");
    return true;
  }

  // From p, the first byte a string cannot simply hold (a quote, a
  // backslash, a control character or a byte past ASCII), or the end; eight
  // bytes at a time while eight are left. Each of the masks' lowest bit
  // marks its first such byte exactly (a borrow only runs upward).
  const char* Plain(const char* p) const {
#if defined(__SSE2__)
    // Sixteen at a time where the CPU has it (every x86-64 does): a byte
    // below 0x20 or past 0x7f is below 0x20 as a signed byte.
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (bits != 0) return p + std::countr_zero(bits);
      p += 16;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    while (end_ - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t quote = w ^ (kOnes * static_cast<unsigned char>('"'));
      const uint64_t slash = w ^ (kOnes * static_cast<unsigned char>('\\'));
      const uint64_t found =
          (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
    while (p < end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
      ++p;
    }
    return p;
  }

  // One UTF-8 sequence of two to four bytes at p, checked (no overlong
  // form, no surrogate, nothing past U+10FFFF); the byte after it.
  const char* Utf8(const char* p) const {
    const auto c = static_cast<unsigned char>(*p);
    auto next = [&](ptrdiff_t i) {
      if (end_ - p <= i) Refuse();
      const auto b = static_cast<unsigned char>(p[i]);
      if ((b & 0xC0) != 0x80) Refuse();
      return b;
    };
    if (c >= 0xC2 && c <= 0xDF) {
      (void)next(1);
      return p + 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char b = next(1);
      (void)next(2);
      if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b >= 0xA0)) Refuse();
      return p + 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char b = next(1);
      (void)next(2);
      (void)next(3);
      if ((c == 0xF0 && b < 0x90) || (c == 0xF4 && b >= 0x90)) Refuse();
      return p + 4;
    }
    Refuse();
  }

  uint32_t Hex4(const char* p) const {
    if (end_ - p < 4) Refuse();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else Refuse();
      v = v << 4 | d;
    }
    return v;
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The escape at p (its backslash), checked and, with out, unescaped onto
  // it; the byte after it. A surrogate must come as a high and low pair: a
  // lone one the general parse reads its own way.
  const char* Escape(const char* p, std::string* out) const {
    if (end_ - p < 2) Refuse();
    char c;
    switch (p[1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(p + 2);
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') Refuse();
          const uint32_t low = Hex4(p + 2);
          if (low < 0xDC00 || low > 0xDFFF) Refuse();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          Refuse();
        }
        if (out != nullptr) AppendUtf8(*out, cp);
        return p;
      }
      default:
        Refuse();
    }
    if (out != nullptr) out->push_back(c);
    return p + 2;
  }

  // The string at p_ (its opening quote), consumed. Every text read is a
  // string of the line, no longer unescaped than written, so a room the
  // line's size holds them all, a repeated key's included.
  std::string_view String(Keep keep) {
    if (Peek() != '"' || p_ == end_) Refuse();
    const char* const start = ++p_;
    const char* q = Plain(start);
    if (q < end_ && *q == '"') [[likely]] {
      p_ = q + 1;
      const std::string_view s(start, static_cast<size_t>(q - start));
      return keep == Keep::kRoom ? ToRoom(s) : s;
    }
    return StringOnFrom(start, q, keep);
  }

  // The rest of the string begun at start, from q (an escape, a control
  // character or a byte past ASCII), read a byte class at a time and
  // unescaped onto the scratch once an escape is met.
  [[gnu::noinline]] std::string_view StringOnFrom(const char* const start, const char* q, Keep keep) {
    bool escaped = false;
    const char* plain_from = start;  // the bytes not yet on the scratch
    for (;;) {
      if (q == end_) Refuse();
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20) Refuse();
      if (c == '\\') {
        std::string* out = nullptr;
        if (keep != Keep::kCheck) {
          if (!escaped) scratch_.clear();
          scratch_.append(plain_from, q);
          out = &scratch_;
        }
        escaped = true;
        q = Escape(q, out);
        plain_from = q;
      } else if (c >= 0x80) {
        q = Utf8(q);
      }
      q = Plain(q);
    }
    p_ = q + 1;
    if (!escaped || keep == Keep::kCheck) {
      const std::string_view s(start, static_cast<size_t>(q - start));
      return keep == Keep::kRoom ? ToRoom(s) : s;
    }
    scratch_.append(plain_from, q);
    return ToRoom(scratch_);
  }

  // A member's key, read as String(Keep::kLine) reads it, noting whether it
  // is plain: ASCII without a capital, which no case-blind match can take
  // for another word. A short key's bytes are told in the one look that
  // finds its end.
  std::string_view Key() {
    key_plain_ = false;
#if defined(__SSE2__)
    if (Peek() == '"' && end_ - p_ >= 17) {
      const char* const start = p_ + 1;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (bits != 0) {
        const auto n = static_cast<unsigned>(std::countr_zero(bits));
        if (start[n] == '"') {
          const __m128i capital =
              _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
          key_plain_ = (static_cast<unsigned>(_mm_movemask_epi8(capital)) & ((1u << n) - 1)) == 0;
          p_ = start + n + 1;
          return std::string_view(start, n);
        }
      }
    }
#endif
    return String(Keep::kLine);
  }

  // RefuseFolded for the key just read, unless it was plain.
  void RefuseFoldedKey(std::string_view key, std::initializer_list<std::string_view> known) const {
    if (!key_plain_) RefuseFolded(key, known);
  }

  std::string_view ToRoom(std::string_view s) {
    if (s.size() > room_.left()) Refuse();
    return room_.Put(s);
  }

  // A number's text, checked and consumed: its value where it is written
  // as an integer that fits int64, else nullopt.
  std::optional<int64_t> Number() {
    (void)Peek();
    const char* p = p_;
    const bool negative = p < end_ && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    if (p < end_ && *p == '0') {
      ++p;
    } else if (p < end_ && *p >= '1' && *p <= '9') {
      while (p < end_ && *p >= '0' && *p <= '9') ++p;
    } else {
      Refuse();
    }
    const char* const digits_end = p;
    bool integer = true;
    auto someDigits = [&] {
      if (p == end_ || *p < '0' || *p > '9') Refuse();
      while (p < end_ && *p >= '0' && *p <= '9') ++p;
    };
    if (p < end_ && *p == '.') {
      integer = false;
      ++p;
      someDigits();
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      someDigits();
    }
    p_ = p;
    // -0 is left to the records, as is any integer past int64.
    const size_t n = static_cast<size_t>(digits_end - digits);
    if (!integer || n > 19 || (negative && n == 1 && *digits == '0')) return std::nullopt;
    uint64_t v = 0;
    for (const char* d = digits; d < digits_end; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
    constexpr uint64_t kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (v > kMost + (negative ? 1 : 0)) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  }

  // Consumes a value the board does not show, checking its syntax whole, so
  // that a line read here is one the general parse accepts too.
  void Skip(int depth) {
    if (depth > kMaxDepth) Refuse();
    switch (Peek()) {
      case '{':
        ++p_;
        if (Take('}')) return;
        do {
          (void)String(Keep::kCheck);
          Expect(':');
          Skip(depth + 1);
        } while (Take(','));
        Expect('}');
        return;
      case '[':
        ++p_;
        if (Take(']')) return;
        do Skip(depth + 1);
        while (Take(','));
        Expect(']');
        return;
      case '"':
        (void)String(Keep::kCheck);
        return;
      case 't':
        Word("true");
        return;
      case 'f':
        Word("false");
        return;
      case 'n':
        Word("null");
        return;
      default:
        (void)Number();
        return;
    }
  }

  // Calls one(key) for every member of the object at p_, in order, with
  // p_ at the member's value, which one consumes.
  template <class F>
  void Members(int depth, F&& one) {
    if (depth > kMaxDepth) Refuse();
    Expect('{');
    if (Take('}')) return;
    do {
      const std::string_view key = Key();
      Expect(':');
      (void)Peek();
      one(key);
    } while (Take(','));
    Expect('}');
  }

  template <class T, class F>
  void List(int depth, std::vector<T>& out, F&& one, size_t expect = 0) {
    out.clear();
    if (TakeNull()) return;
    Expect('[');
    out.reserve(expect);
    if (Take(']')) return;
    do {
      out.emplace_back();
      one(depth + 1, out.back());
    } while (Take(','));
    Expect(']');
  }

  // Each read member starts from its default, so that of a repeated key the
  // last counts whole, as in the records; null leaves the default.
  void ReadString(std::string_view& out) {
    out = {};
    if (TakeNull()) return;
    out = String(Keep::kRoom);
  }

  void ReadBool(bool& out) {
    out = false;
    if (TakeNull()) return;
    if (Peek() == 't') {
      Word("true");
      out = true;
    } else {
      Word("false");
    }
  }

  void ReadInt(int64_t& out) {
    out = 0;
    if (TakeNull()) return;
    // Only a number written as an integer that fits: 1.0, 1e3 and the
    // integers past int64 go to the records.
    const char c = Peek();
    if (c != '-' && (c < '0' || c > '9')) Refuse();
    const std::optional<int64_t> v = Number();
    if (!v) Refuse();
    out = *v;
  }

  void ReadTime(std::optional<Time>& out) {
    out.reset();
    if (TakeNull()) return;
    const std::string_view s = String(Keep::kLine);
    if (s == "0001-01-01T00:00:00Z") {
      out = Time{};
      return;
    }
    LastStamp& last = stamp_;
    if (last.size != 0 && std::string_view(last.text, last.size) == s) {
      out = last.at;
      return;
    }
    Result<Time> t = ParseRFC3339(s);
    if (!t) Refuse();
    out = *t;
    if (!s.empty() && s.size() <= sizeof last.text) {
      std::memcpy(last.text, s.data(), s.size());
      last.size = s.size();
      last.at = *t;
    }
  }

  void ReadStanding(int depth, BoardStanding& s) {
    Members(depth, [&](std::string_view key) {
      if (key == "word") ReadString(s.word);
      else if (key == "line") ReadString(s.line);
      else if (key == "since") ReadTime(s.since);
      else {
        RefuseFoldedKey(key, {"word", "line", "since"});
        Skip(depth + 1);
      }
    });
  }

  void ReadTask(int depth, BoardTask& t) {
    t.texts.block = room_.Block();
    Members(depth, [&](std::string_view key) {
      if (key == "id") ReadString(t.id);
      else if (key == "title") ReadString(t.title);
      else if (key == "state") ReadString(t.state);
      else if (key == "reserved_for") ReadString(t.reserved_for);
      else if (key == "age_s") ReadInt(t.age_s);
      else if (key == "created_at") ReadTime(t.created_at);
      else if (key == "standing") {
        t.standing.reset();
        if (!TakeNull()) ReadStanding(depth + 1, t.standing.emplace());
      } else {
        RefuseFoldedKey(key, {"id", "title", "state", "reserved_for", "age_s", "created_at", "standing"});
        Skip(depth + 1);
      }
    });
  }

  void ReadQuestion(int depth, BoardQuestion& q) {
    Members(depth, [&](std::string_view key) {
      if (key == "task") ReadString(q.task);
      else if (key == "question") ReadString(q.question);
      else if (key == "answer") {
        q.answered = !TakeNull();
        if (q.answered) Skip(depth + 1);
      } else {
        RefuseFoldedKey(key, {"task", "question", "answer"});
        Skip(depth + 1);
      }
    });
  }

  // The most tasks an agent's counts make room for ahead: a count is only a
  // hint of how long the list is.
  static constexpr int64_t kMostExpected = 1 << 14;

  void ReadAgent(int depth, BoardAgent& a) {
    // The queue's counts, which come before its tasks, say how many to make
    // room for, so that the list is not moved as it grows.
    int64_t expect = 0;
    a.texts.block = room_.Block();
    Members(depth, [&](std::string_view key) {
      if (key == "agent") ReadString(a.agent);
      else if (key == "queue_summary") ReadString(a.queue_summary);
      else if (key == "piling_up") ReadBool(a.piling_up);
      else if (key == "capacity") ReadString(a.capacity);
      else if (key == "capacity_conflict") ReadString(a.capacity_conflict);
      else if (key == "questions")
        List(depth + 1, a.questions, [&](int d, BoardQuestion& q) { ReadQuestion(d, q); });
      else if (key == "tasks")
        List(depth + 1, a.tasks, [&](int d, BoardTask& t) { ReadTask(d, t); },
             static_cast<size_t>(std::min(expect, kMostExpected)));
      else {
        RefuseFoldedKey(key, {"agent", "queue_summary", "piling_up", "capacity", "capacity_conflict", "questions",
                           "tasks"});
        if (key == "active" || key == "ready" || key == "taken" || key == "blocked" || key == "waiting_for_human") {
          const char c = Peek();
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (const std::optional<int64_t> n = Number())
              expect += std::clamp<int64_t>(*n, 0, kMostExpected);
            return;
          }
        }
        Skip(depth + 1);
      }
    });
  }

  void ReadBoard(int depth, BoardWork& w) {
    w = {};
    Members(depth, [&](std::string_view key) {
      if (key == "agents") List(depth + 1, w.agents, [&](int d, BoardAgent& a) { ReadAgent(d, a); });
      else if (key == "note") ReadString(w.note);
      else {
        RefuseFoldedKey(key, {"agents", "note"});
        Skip(depth + 1);
      }
    });
  }

  const char* p_;
  const char* const end_;
  BoardRoom& room_;
  std::string& scratch_;  // an escaped string's unescaped text, on its way to the room
  LastStamp& stamp_;
  // Whether the key last read was plain; a member's handler reads it
  // before anything else is read.
  bool key_plain_ = false;
};

// How a line's data member was read: as a snapshot's topics, as the work
// topic's value, or only checked.
enum class DataAs { kNone, kSnapshot, kTopic };

// What a snapshot's data held under its exact key "work".
enum class SnapshotWork { kNotObject, kAbsent, kNull, kBoard };

// The parse is one pass from the line's start, and a line's meaning rests on
// members that may come in any order: data is read as type and topic say
// when it is met, and a line whose later members say otherwise goes to the
// general parse.
LineSays Walk::Line(BoardWork& out) {
  if (Peek() != '{') {
    // Any other value, once checked whole, carries no topic.
    Skip(0);
    if (!AtEnd()) Refuse();
    return LineSays::kNothing;
  }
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
  ++p_;
  if (!Take('}')) {
    do {
      const std::string_view key = Key();
      Expect(':');
      const char first = Peek();
      if (key == "type" || key == "topic") {
        std::string_view& into = key == "type" ? type : name;
        bool& bad = key == "type" ? type_bad : name_bad;
        into = {};
        bad = false;
        if (TakeNull()) continue;
        if (first == '"') {
          into = String(Keep::kLine);
        } else {
          // Not a string: the records refuse the line.
          bad = true;
          Skip(1);
        }
      } else if (key == "data") {
        data_seen = true;
        data_null = false;
        out = {};
        snap = SnapshotWork::kAbsent;
        data_as = as_now();
        if (data_as == DataAs::kSnapshot) {
          if (first != '{') {
            snap = SnapshotWork::kNotObject;
            Skip(1);
            continue;
          }
          // A snapshot's topics are a map: its exact key only.
          Members(1, [&](std::string_view topic) {
            if (topic != kTopic) return Skip(2);
            out = {};
            if (TakeNull()) {
              snap = SnapshotWork::kNull;
              return;
            }
            snap = SnapshotWork::kBoard;
            ReadBoard(2, out);
          });
        } else if (data_as == DataAs::kTopic) {
          data_null = TakeNull();
          if (!data_null) ReadBoard(1, out);
        } else {
          Skip(1);
        }
      } else {
        RefuseFoldedKey(key, {"type", "topic", "data"});
        Skip(1);
      }
    } while (Take(','));
    Expect('}');
  }
  // Nothing may follow the line's object.
  if (!AtEnd()) Refuse();
  if (type_bad || name_bad) return LineSays::kNothing;
  const DataAs want = as_now();
  if (want == DataAs::kNone) return LineSays::kNothing;
  if (!data_seen) return want == DataAs::kSnapshot ? LineSays::kNoValue : LineSays::kUnsure;
  if (want != data_as) return LineSays::kUnsure;
  if (want == DataAs::kSnapshot) return snap == SnapshotWork::kBoard ? LineSays::kBoard : LineSays::kNoValue;
  return data_null ? LineSays::kUnsure : LineSays::kBoard;
}

}  // namespace

struct LineReader::Impl {
  std::string scratch;
  LastStamp stamp;
};

LineReader::LineReader() : impl_(std::make_unique<Impl>()) {}
LineReader::~LineReader() = default;

LineSays LineReader::Read(const std::string& line, BoardWork& out) {
  out = {};
  BoardRoom texts(line.size());
  LineSays says;
  try {
    says = Walk(line, texts, impl_->scratch, impl_->stamp).Line(out);
  } catch (const Unsure&) {
    says = LineSays::kUnsure;
  } catch (const std::exception&) {
    says = LineSays::kUnsure;
  }
  if (says != LineSays::kBoard) out = {};
  else out.texts.block = texts.Block();
  return says;
}

}  // namespace kesh::boardread
