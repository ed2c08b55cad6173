#pragma once
// Editing a JSON settings file that belongs to someone else: the top-level
// object as an ordered list of members whose values stay raw bytes, and the
// file written back as text, so what the installer does not change keeps
// its bytes, white space included (Rewrite). Pure functions and plain values; safe for concurrent
// use on distinct objects.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace kesh::integrate {

// One member: its name with escapes resolved, and its value exactly as it
// stood in the file (white space inside the value included).
struct Member {
  std::string key;
  std::string val;
};

// The members in file order; nothing sorted, nothing merged (a key written
// twice gives two members).
struct Object {
  std::vector<Member> members;

  // The raw value of the first member with the key.
  std::optional<std::string_view> Get(std::string_view key) const;
  // Replaces the first member's value in place, or appends a new member.
  void Set(std::string_view key, std::string val);
  // Removes every member with the key.
  void Del(std::string_view key);
};

// The top-level object of a file. Content that is empty or only white space
// is an empty object. Errors (kInvalidArgument): "not a JSON object",
// "non-string key", "unexpected EOF" for an object cut short, or the JSON
// syntax error of the token that failed. Whatever follows the closing brace
// is not examined.
[[nodiscard]] kesh::Result<Object> ParseObject(std::string_view content);

// The whole file: members in their order, one per line, every level
// indented by `indent`, one newline at the end; "{}\n" without members.
// Only for a file that has no object to keep the bytes of.
std::string Render(const Object& obj, std::string_view indent);

// The one way the installer writes a settings file, for adding and for
// taking away: the file's new text when its top-level object, read from
// content, becomes next. Only the bytes of what changed change: a value next
// keeps as it was (the same compact form) keeps its bytes and the white
// space and separators around it; a changed object or array is edited the
// same way inside; a member or element next leaves out goes with the
// separator before it (or after it, for the first); what next adds after
// the existing items follows the last of them in the layout found there
// (line ends, indent, spacing). A value changed in any other way (a key
// moved, an element put in between, a value of another kind) is laid out
// anew, with indent per level, and only that value. A byte-order mark,
// what follows the object and CRLF line ends stay. Content without an
// object gives Render(next, indent) after what led it.
std::string Rewrite(std::string_view content, const Object& next, std::string_view indent);

// One raw value laid out with one element per line, each line after the
// first starting with prefix and one indent per level. Tokens stay as
// written. A value that cannot be laid out comes back trimmed as it was.
std::string Reindent(std::string_view raw, std::string_view prefix, std::string_view indent);

// The compact form of obj, its values byte for byte: for putting an edited
// nested object back into its parent.
std::string RawObject(const Object& obj);

namespace internal {
[[noreturn]] void EncodingFault(const Error& err);
}  // namespace internal

// The compact encoding of a value the installer builds: a text, a record
// with a descriptor, a list of json::Raw, a map of names to json::Raw (names
// sorted; raw values compacted with <, >, & escaped). Such values always
// encode; a failure is an internal fault that stops the process.
template <class T>
std::string MustRaw(const T& v) {
  auto out = json::Encode(v);
  if (!out) internal::EncodingFault(out.error());
  return std::move(*out);
}

}  // namespace kesh::integrate
