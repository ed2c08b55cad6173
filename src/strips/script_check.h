#pragma once
// The check of a strip's script against the plan's record before anything
// is drawn: every quoted owner line must be words of one of the owner's «…»
// spans in the record, every quoted agent line words of the record, both in
// order and allowing only a small spelling correction per word, and every
// number in the script must appear in the record. Unquote readies a checked
// script for the picture prompt.
//
// Pure functions of text; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::strips {

// Every refusal of CheckScript wraps it.
inline constexpr Sentinel ErrScriptMismatch{"script did not match the record", Code::kFailedPrecondition};

// None when the script passes; else the first refusal, wrapping
// ErrScriptMismatch. Speech lines are all checked before any number.
[[nodiscard]] Status CheckScript(std::string_view script, std::string_view record);

// Each speech line whose rest is one quoted span becomes its head (up to
// and including the speaker's colon), one space and the words inside the
// quotes; other lines stay as they are.
std::string Unquote(std::string_view script);

// Whether the script's panel lines number 1, 2 and 3 (as written: 01 is
// not 1); more panels do not matter.
bool threePanels(std::string_view script);

namespace internal {

// A speech line: "OWNER" or "AGENT" and what follows the speaker's colon.
struct Speech {
  std::string speaker;
  std::string rest;
  size_t head = 0;  // bytes up to and including the colon
};
bool speechLine(std::string_view line, Speech& out);
// The text inside one quoted span, when rest is exactly one.
bool oneSpan(std::string_view rest, std::string& inner);
// The texts between each « and the next » after it.
std::vector<std::string_view> ownerSpans(std::string_view record);
// The text split at white space, each piece trimmed of punctuation and
// symbols at both ends, empty pieces dropped. Views into text.
std::vector<std::string_view> words(std::string_view text);
// Whether r is trimmed off a word's ends: punctuation or a symbol.
bool edge(char32_t r);
enum class Shape : unsigned char { kLower, kUpper, kTitle, kMixed };
// "lower", "upper", "title" or "mixed".
std::string_view caseShape(std::string_view word);
// A word with what the comparison needs first, so that a record of
// millions of words is passed over without decoding each again.
struct Word {
  std::string_view text;  // a view into the text it came from
  Shape shape = Shape::kLower;
  char32_t first = 0;  // the first code point, lower-cased unless mixed
  size_t runes = 0;
};
Word MakeWord(std::string_view text);
// Whether script word a is recorded word b, up to one small correction.
bool sameWord(const Word& a, const Word& b);
bool oneEdit(const std::u32string& a, const std::u32string& b);
bool oneSwap(const std::u32string& a, const std::u32string& b);
// Whether ws occurs as a run somewhere in list, word by word sameWord.
bool inRecord(const std::vector<Word>& ws, const std::vector<Word>& list);

}  // namespace internal

}  // namespace kesh::strips
