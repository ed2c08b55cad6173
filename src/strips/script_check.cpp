/*
 * Refuses a script that says something the record does not. CheckScript cuts the record into words
 * once, indexes them by first code point and cuts each owner span separately; it then passes over
 * the script's lines twice, first for quoted speech, then for digit runs, and stops at the first
 * refusal. A speech line goes through speechLine, oneSpan and words before sameWord compares it.
 * Words and number keys are views, so the text they came from has to outlive them. Unquote and
 * threePanels share the line splitting but need no record.
 */
#include "strips/script_check.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/unicode_class.h"
#include "base/utf8.h"

namespace kesh::strips {

namespace {

// Compiled on the first call and shared from then on; a const RE2 may be matched from several
// threads at once. AGENT needs a space and a name before the colon, so "AGENT: x" is no speech
// line.
const re2::RE2& SpeechPattern() {
  static const re2::RE2 re(R"(^\s*(OWNER|AGENT [^:]+):(.*)$)");
  return re;
}

const re2::RE2& PanelLabel() {
  static const re2::RE2 re(R"(^\s*PANEL\s+[0-9]+\s*:)");
  return re;
}

const re2::RE2& PanelNumber() {
  static const re2::RE2 re(R"(^\s*PANEL\s+([0-9]+)\s*:)");
  return re;
}

struct QuotePair {
  char32_t open, close;
};
// Each opening mark stands in one row only, which lets oneSpan refuse as soon as that row's
// closing mark does not fit. “ opens the second row and closes the last.
constexpr QuotePair kQuotes[] = {
    {U'\u00AB', U'\u00BB'}, {U'\u201C', U'\u201D'}, {U'"', U'"'},
    {U'\u2018', U'\u2019'}, {U'\u2039', U'\u203A'}, {U'\u201E', U'\u201C'},
};

// A text with n newlines gives n + 1 lines, the last perhaps empty: "a\n" gives "a" and "".
// Unquote depends on this to put the newlines back.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool Vowel(char32_t r) {
  switch (r) {
    case U'a': case U'e': case U'i': case U'o': case U'u':
    case U'A': case U'E': case U'I': case U'O': case U'U':
      return true;
    default:
      return false;
  }
}

// The digit runs of a line; 0-9 bytes never occur inside a longer UTF-8
// sequence, so a byte scan finds exactly the pattern's matches.
template <class F>
void DigitRuns(std::string_view s, F&& each) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A run is passed whole, so "12" does not vouch for a 1 or a 2, and "03" differs from "3".
    each(s.substr(i, j - i));
    i = j;
  }
}


}  // namespace

namespace internal {

bool speechLine(std::string_view line, Speech& out) {
  re2::StringPiece speaker, rest;
  if (!re2::RE2::PartialMatch(line, SpeechPattern(), &speaker, &rest)) return false;
  out.speaker = speaker == "OWNER" ? "OWNER" : "AGENT";
  out.rest = std::string(rest);
  // The speaker is a view into line, so its end gives the colon's offset: in "  OWNER: x" it
  // starts at 2, is 5 long, and head is 8.
  out.head = static_cast<size_t>(speaker.data() + speaker.size() - line.data()) + 1;
  return true;
}

// The outer marks must be a pair from kQuotes and, except for ‘…’, neither mark of that pair may
// stand between them: «a» «b» begins and ends well but holds a » inside. «» gives true with inner
// empty; on false inner is left as it was.
bool oneSpan(std::string_view rest, std::string& inner) {
  const std::string_view t = TrimSpace(rest);
  if (t.empty()) return false;
  const DecodedRune first = DecodeRune(t);
  const DecodedRune last = DecodeLastRune(t);
  for (const QuotePair& q : kQuotes) {
    if (first.rune != q.open) continue;
    if (last.rune != q.close) return false;
    // A lone " is both quotes at once.
    if (t.size() < static_cast<size_t>(first.size + last.size)) return false;
    const std::string_view in = t.substr(first.size, t.size() - first.size - last.size);
    // ’ also serves as an apostrophe inside ‘…’.
    if (q.open != U'\u2018') {
      for (size_t i = 0; i < in.size();) {
        const DecodedRune d = DecodeRune(in.substr(i));
        if (d.rune == q.open || d.rune == q.close) return false;
        i += static_cast<size_t>(d.size);
      }
    }
    inner = std::string(in);
    return true;
  }
  return false;
}

std::vector<std::string_view> ownerSpans(std::string_view record) {
  constexpr std::string_view kOpen = "\u00AB", kClose = "\u00BB";
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t o = record.find(kOpen, at);
    if (o == std::string_view::npos) return out;
    const size_t from = o + kOpen.size();
    const size_t c = record.find(kClose, from);
    if (c == std::string_view::npos) return out;
    out.push_back(record.substr(from, c - from));
    at = c + kClose.size();
  }
}

bool edge(char32_t r) {
  if (r < 0x80) {
    return (r >= '!' && r <= '/') || (r >= ':' && r <= '@') || (r >= '[' && r <= '`') || (r >= '{' && r <= '~');
  }
  return IsPunct(r) || IsSymbol(r);
}

// A record of megabytes is mostly ASCII: its bytes are read as they stand
// and only the rest decoded, with the same answers as the Unicode classes.
DecodedRune runeAt(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {static_cast<char32_t>(c), 1};
  return DecodeRune(text.substr(i));
}
bool spaceRune(char32_t r) { return r < 0x80 ? (r == ' ' || (r >= '\t' && r <= '\r')) : IsSpace(r); }
// Setting bit 0x20 maps A-Z onto a-z, and no ASCII character but a letter lands in that range.
bool letterRune(char32_t r) { return r < 0x80 ? ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') : IsLetter(r); }
bool upperRune(char32_t r) { return r < 0x80 ? (r >= 'A' && r <= 'Z') : IsUpper(r); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take the piece up to the next.
    DecodedRune d = runeAt(text, i);
    if (spaceRune(d.rune)) {
      i += static_cast<size_t>(d.size);
      continue;
    }
    size_t j = i;
    while (j < text.size()) {
      d = runeAt(text, j);
      if (spaceRune(d.rune)) break;
      j += static_cast<size_t>(d.size);
    }
    std::string_view piece = text.substr(i, j - i);
    // Each side is trimmed only up to the first rune that is no edge, so "it’s" keeps its
    // apostrophe and "$5" becomes "5". A piece made of edges alone shrinks to nothing.
    while (!piece.empty()) {
      const DecodedRune f = DecodeRune(piece);
      if (!edge(f.rune)) break;
      piece.remove_prefix(static_cast<size_t>(f.size));
    }
    while (!piece.empty()) {
      const DecodedRune l = DecodeLastRune(piece);
      if (!edge(l.rune)) break;
      piece.remove_suffix(static_cast<size_t>(l.size));
    }
    if (!piece.empty()) out.push_back(piece);
    i = j;
  }
  return out;
}

namespace {

// Counts letters alone, so digits and marks do not affect the shape: "x-Y" is mixed because its
// one capital is not its first letter.
Shape ShapeOf(std::string_view word, char32_t* first_rune, size_t* runes) {
  size_t letters = 0, uppers = 0, n = 0;
  bool first_upper = false;
  *first_rune = 0;
  for (size_t i = 0; i < word.size();) {
    const DecodedRune d = internal::runeAt(word, i);
    if (n == 0) *first_rune = d.rune;
    ++n;
    i += static_cast<size_t>(d.size);
    if (!internal::letterRune(d.rune)) continue;
    const bool up = internal::upperRune(d.rune);
    if (letters == 0) first_upper = up;
    ++letters;
    if (up) ++uppers;
  }
  *runes = n;
  if (uppers == 0) return Shape::kLower;
  if (uppers == letters && letters >= 2) return Shape::kUpper;
  if (first_upper && uppers == 1) return Shape::kTitle;
  return Shape::kMixed;
}

}  // namespace

std::string_view caseShape(std::string_view word) {
  char32_t f;
  size_t n;
  switch (ShapeOf(word, &f, &n)) {
    case Shape::kLower: return "lower";
    case Shape::kUpper: return "upper";
    case Shape::kTitle: return "title";
    case Shape::kMixed: return "mixed";
  }
  return "mixed";
}

Word MakeWord(std::string_view text) {
  Word w;
  w.text = text;
  w.shape = ShapeOf(text, &w.first, &w.runes);
  // A mixed word is compared in its own case, so its first rune keeps it too. The index and
  // sameWord both read this field and need the same rule.
  if (w.shape != Shape::kMixed) w.first = ToLowerRune(w.first);
  return w;
}

// Finds the first difference and accepts it if the two neighbours there stand crossed and the rest
// agrees: teh and the part at 1, e and h cross, nothing follows. Equal strings give false.
bool oneSwap(const std::u32string& a, const std::u32string& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // Without a neighbour after the difference there is nothing to swap. It also keeps i + 2 within
  // the length, past which compare would throw.
  if (i + 1 >= a.size()) return false;
  return a[i] == b[i + 1] && a[i + 1] == b[i] && a.compare(i + 2, std::u32string::npos, b, i + 2) == 0;
}

// Lengths one apart allow one letter more or less; equal lengths allow equality, one crossed pair
// or one vowel for another. The rule that the first letter must agree is kept by sameWord, not
// here.
bool oneEdit(const std::u32string& a, const std::u32string& b) {
  auto common = [](const std::u32string& x, const std::u32string& y) {
    size_t p = 0;
    while (p < x.size() && p < y.size() && x[p] == y[p]) ++p;
    return p;
  };
  if (b.size() == a.size() + 1) {
    const size_t p = common(a, b);
    // Past b's extra letter the tails must agree: seprate and separate share 3 runes, then both go
    // on with "rate".
    return b.compare(p + 1, std::u32string::npos, a, p) == 0;
  }
  if (a.size() == b.size() + 1) {
    const size_t p = common(b, a);
    return a.compare(p + 1, std::u32string::npos, b, p) == 0;
  }
  if (a.size() != b.size()) return false;
  const size_t i = common(a, b);
  if (i == a.size()) return true;
  // The strings first differ at i. If the tails after it agree, that letter alone differs and must
  // be a vowel on both sides: seperate has e for a at 3 and passes, sepxrate has x and fails. If
  // the tails differ, only a swap is left, as in recieve.
  if (a.compare(i + 1, std::u32string::npos, b, i + 1) != 0) return oneSwap(a, b);
  return Vowel(a[i]) && Vowel(b[i]);
}

// Tries the stored fields before decoding anything. Equal text passes at any length; otherwise
// shape, length and first rune must allow a correction, so Receive is not receive and a word of
// one or two runes has no second chance.
bool sameWord(const Word& a, const Word& b) {
  if (a.text == b.text) return true;
  if (a.shape != b.shape) return false;
  const size_t n = std::min(a.runes, b.runes);
  if (n < 3 || a.first != b.first) return false;
  std::u32string ra = Runes(a.text), rb = Runes(b.text);
  if (a.shape != Shape::kMixed) {
    for (char32_t& r : ra) r = ToLowerRune(r);
    for (char32_t& r : rb) r = ToLowerRune(r);
  }
  if (ra[0] != rb[0]) return false;
  // When the shorter word has three runes only a swap counts: teh passes for the, but tha and then
  // do not.
  if (n == 3) return ra.size() == 3 && rb.size() == 3 && oneSwap(ra, rb);
  return oneEdit(ra, rb);
}

bool inRecord(const std::vector<Word>& ws, const std::vector<Word>& list) {
  if (ws.size() > list.size()) return false;
  for (size_t i = 0; i + ws.size() <= list.size(); ++i) {
    size_t j = 0;
    while (j < ws.size() && sameWord(ws[j], list[i + j])) ++j;
    if (j == ws.size()) return true;
  }
  return false;
}

}  // namespace internal

namespace {

std::vector<internal::Word> MakeWords(std::string_view text) {
  std::vector<std::string_view> ws = internal::words(text);
  std::vector<internal::Word> out;
  out.reserve(ws.size());
  for (std::string_view w : ws) out.push_back(internal::MakeWord(w));
  return out;
}

// The record's words by their first letter. A script word is a recorded
// word only when both begin with the same letter (an equal text too), so
// a line is tried only where its first word could stand: a 4 MiB record
// was otherwise walked whole for every line.
using startsByFirst = std::unordered_map<char32_t, std::vector<size_t>>;

// Indices are pushed in rising order, which InRecordAt relies on to stop early.
startsByFirst StartsOf(const std::vector<internal::Word>& rec) {
  startsByFirst out;
  for (size_t i = 0; i < rec.size(); ++i) out[rec[i].first].push_back(i);
  return out;
}

// internal::inRecord over the places starts names, in the same order.
bool InRecordAt(const std::vector<internal::Word>& ws, const std::vector<internal::Word>& rec,
                const startsByFirst& starts) {
  const auto it = starts.find(ws.front().first);
  if (it == starts.end()) return false;
  for (const size_t i : it->second) {
    // Later starts are larger still, so none of them leaves room for ws either.
    if (i + ws.size() > rec.size()) break;
    size_t j = 0;
    while (j < ws.size() && internal::sameWord(ws[j], rec[i + j])) ++j;
    if (j == ws.size()) return true;
  }
  return false;
}

// The new error repeats the sentinel's code and text and keeps the sentinel as its cause, so
// callers can still test for it while the text says what was refused.
Error Mismatch(std::string_view rest) {
  return Error(ErrScriptMismatch.code, std::string(ErrScriptMismatch.text) + ": " + std::string(rest))
      .WithCause(Error(ErrScriptMismatch));
}

}  // namespace

Status CheckScript(std::string_view script, std::string_view record) {
  const std::vector<internal::Word> rec = MakeWords(record);
  const startsByFirst starts = StartsOf(rec);
  std::vector<std::vector<internal::Word>> owner;
  // One word list per span, so an owner line cannot join the end of one span to the start of the
  // next.
  for (std::string_view span : internal::ownerSpans(record)) owner.push_back(MakeWords(span));

  const std::vector<std::string_view> lines = Lines(script);
  for (std::string_view line : lines) {
    internal::Speech sp;
    if (!internal::speechLine(line, sp)) continue;
    std::string inner;
    if (!internal::oneSpan(sp.rest, inner)) {
      return Fail(Mismatch(sp.speaker + "'s line is not one quoted span: " + std::string(TrimSpace(line))));
    }
    const std::vector<internal::Word> ws = MakeWords(inner);
    // A span without words, such as «» or «?!», claims nothing and passes. The skip is also needed
    // because InRecordAt reads the first word unchecked.
    if (ws.empty()) continue;
    bool found = false;
    if (sp.speaker == "OWNER") {
      found = std::any_of(owner.begin(), owner.end(),
                          [&](const std::vector<internal::Word>& span) { return internal::inRecord(ws, span); });
    } else {
      // An agent line may come from anywhere in the record, the owner's spans included.
      // Punctuation and line ends are gone from rec, so a run can cross them.
      found = InRecordAt(ws, rec, starts);
    }
    if (!found) return Fail(Mismatch(sp.speaker + " \u00AB" + inner + "\u00BB is not in the record"));
  }

  std::unordered_set<std::string_view> numbers;
  DigitRuns(record, [&](std::string_view n) { numbers.insert(n); });
  for (std::string_view line : lines) {
    // Consume moves rest past a panel label and leaves other lines whole, so the 7 of "PANEL 7:"
    // is not looked up but digits after the colon are.
    re2::StringPiece rest(line.data(), line.size());
    (void)re2::RE2::Consume(&rest, PanelLabel());
    std::string bad;
    DigitRuns(std::string_view(rest.data(), rest.size()), [&](std::string_view n) {
      // DigitRuns has no early stop, so the first number not held is kept and later ones are
      // ignored.
      if (bad.empty() && !numbers.contains(n)) bad = std::string(n);
    });
    if (!bad.empty()) return Fail(Mismatch("the number " + bad + " is not in the record"));
  }
  return Ok();
}

std::string Unquote(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  bool first = true;
  for (std::string_view line : Lines(script)) {
    // The separator goes before each line but the first, so no newline is added at the end.
    if (!first) out += '\n';
    first = false;
    internal::Speech sp;
    std::string inner;
    if (internal::speechLine(line, sp) && internal::oneSpan(sp.rest, inner)) {
      out += line.substr(0, sp.head);
      out += ' ';
      out += inner;
    } else {
      out += line;
    }
  }
  return out;
}

bool threePanels(std::string_view script) {
  bool seen[3] = {false, false, false};
  for (std::string_view line : Lines(script)) {
    // Captured as text, since a number would make 01 and 1 equal.
    std::string n;
    if (!re2::RE2::PartialMatch(line, PanelNumber(), &n)) continue;
    if (n == "1") seen[0] = true;
    if (n == "2") seen[1] = true;
    if (n == "3") seen[2] = true;
  }
  return seen[0] && seen[1] && seen[2];
}

}  // namespace kesh::strips
