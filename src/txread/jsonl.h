#pragma once
// The one JSON reading of transcript lines (Claude Code JSONL, Codex
// rollouts), shared by every transcript reader and scanner. It reads only the
// members a caller names, lazily and without building a document, and
// is as lenient as the transcript formats' own writers expect:
//   - keys match without regard to letter case (Unicode simple folding), unknown keys
//     are ignored, and a key given twice takes its last value;
//   - `null` leaves a member as it was (empty);
//   - a named member holding a value of another JSON kind marks the record
//     bad for the shapes that member belongs to (see Field::shapes), while
//     the rest of the record is still read;
//   - raw members keep their JSON text undecoded (trimmed of white space).
// Strings are views: into the decoded text when the string holds no escape,
// else into the Decoder's own storage. Every view a Decoder hands out stays
// valid until its next Reset().
//
// Not full validation: members that are skipped are only balanced, not
// checked byte by byte, so a line broken inside a member nobody reads may
// still decode.
//
// Thread safety: a Decoder is used by one thread at a time; Local() gives
// each thread its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesh::txread::jsonl {

// kStringToken is a string member kept as its JSON text, quotes included:
// its kind is checked but it is not unescaped (Decoder::String reads it
// later when it is wanted). kFloat and kOptFloat read any JSON number as a
// 64-bit float (kOptFloat: absent when the member is); one too large for it is a
// member of the wrong kind, one too small reads as 0.
enum class Kind : uint8_t { kString, kStringToken, kInt, kBool, kRaw, kObject, kFloat, kOptFloat };

// Every shape: a member that belongs to all the records read from a line.
inline constexpr uint32_t kAllShapes = ~uint32_t{0};

// One member of a JSON object to read. `target` points at the caller's
// storage: std::string_view for kString, kStringToken and kRaw, int64_t for kInt, bool for
// kBool, double for kFloat, std::optional<double> for kOptFloat (set only
// when a number is there) and, for kObject, a bool set when the object is
// present (its members are `sub`).
struct Field {
  std::string_view name;
  Kind kind = Kind::kString;
  void* target = nullptr;
  uint32_t shapes = kAllShapes;
  std::span<const Field> sub{};
};

inline Field Str(std::string_view name, std::string_view* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kString, t, shapes, {}};
}
inline Field StrToken(std::string_view name, std::string_view* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kStringToken, t, shapes, {}};
}
inline Field Int(std::string_view name, int64_t* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kInt, t, shapes, {}};
}
inline Field Bool(std::string_view name, bool* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kBool, t, shapes, {}};
}
inline Field Raw(std::string_view name, std::string_view* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kRaw, t, shapes, {}};
}
inline Field Float(std::string_view name, double* t, uint32_t shapes = kAllShapes) {
  return {name, Kind::kFloat, t, shapes, {}};
}
inline Field OptFloat(std::string_view name, std::optional<double>* t,
                      uint32_t shapes = kAllShapes) {
  return {name, Kind::kOptFloat, t, shapes, {}};
}
inline Field Obj(std::string_view name, bool* present, std::span<const Field> sub,
                 uint32_t shapes = kAllShapes) {
  return {name, Kind::kObject, present, shapes, sub};
}

// What one decode found.
struct Outcome {
  bool json = false;  // the text was one JSON object (or null) read to its end
  uint32_t bad = 0;   // shapes with a member of the wrong kind
  // The record of `shape` decoded: every member it names had its kind.
  bool Ok(uint32_t shape = kAllShapes) const { return json && (bad & shape) == 0; }
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // This thread's decoder. Callers Reset() it before each line they read.
  static Decoder& Local();

  // Forgets every view handed out since the last Reset (the storage is
  // kept for reuse).
  void Reset();

  // Until the next Reset, texts lying inside `text` are read where they lie
  // instead of from a padded copy, when at least the parser's padding of
  // allocated bytes (`allocated_after`, whatever they hold) follows it.
  // Views handed out may then point into `text`.
  void ReadInPlace(std::string_view text, size_t allocated_after);

  // Reads `text` as one JSON object into `fields` (their targets are not
  // cleared first).
  Outcome Object(std::string_view text, std::span<const Field> fields);

  // Reads `text` as a JSON array of objects: for each element the targets of
  // `fields` are cleared, the element is read into them and `each` runs. A
  // null element is an element with every member empty. False when `text`
  // is not an array (null is an empty array) or an element is not an object
  // or holds a member of the wrong kind; `each` may have run for the
  // elements before. `each` may itself
  // decode with this decoder.
  bool Array(std::string_view text, std::span<const Field> fields,
             const std::function<void()>& each);

  // Reads `text` as a JSON object whose members are all strings: each key
  // and value in order, a repeated key given again. False when it is not
  // such an object; null is an empty object.
  bool StringMap(std::string_view text,
                 const std::function<void(std::string_view key, std::string_view value)>& each);

  // The value of `text` when it is one JSON string (white space around it
  // allowed). Invalid escapes fail; lone surrogates become U+FFFD.
  bool String(std::string_view text, std::string_view* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Clears the targets of fields (and of their sub-objects).
void ClearTargets(std::span<const Field> fields);

}  // namespace kesh::txread::jsonl
