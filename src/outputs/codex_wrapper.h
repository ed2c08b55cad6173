#pragma once
// Turns a Codex script-tool call (`exec`) back into the `exec_command` and
// `write_stdin` calls its script made, each a tool-call event followed by its
// result, so that detection reads them like direct calls. Only a small flat
// subset of the script language and the exact result shape the runtime
// prints are accepted; anything else is not decoded. Scripts are read, never
// run. Pure functions, safe from any thread; linear in the script.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/transcript.h"

namespace kesh::outputs {

struct JSToken {
  std::string s;        // a literal's value with escapes resolved, else the token's text
  bool quoted = false;  // a string literal
  friend bool operator==(const JSToken&, const JSToken&) = default;
};
// The script's tokens; false when it holds anything outside the accepted set.
std::pair<std::vector<JSToken>, bool> LiteralJSTokens(std::string_view script);

struct WrapperCall {
  std::string name;   // the tool after "tools."
  std::string input;  // a JSON object, keys in byte order
  friend bool operator==(const WrapperCall&, const WrapperCall&) = default;
};
struct WrapperValue {
  std::vector<size_t> calls;  // positions in the program's calls
  bool array = false;         // a list of calls run together
  bool output = false;        // the output text of one call
  friend bool operator==(const WrapperValue&, const WrapperValue&) = default;
};
struct WrapperProgram {
  std::vector<WrapperCall> calls;
  std::vector<WrapperValue> emissions;  // one per text(...) in script order
};
// The program; false unless the whole script parsed and names a call.
std::pair<WrapperProgram, bool> ParseWrapper(std::string_view script);

// The text after the runtime's "Output:" marker of a completed script.
std::pair<std::string, bool> WrapperBody(const wire::TxResult* result);

// One inner call's result from its JSON result object, with the process
// lines Codex prints for direct calls put in front.
std::pair<wire::TxResult, bool> InnerResult(std::string_view raw);

// A JSON value read as an id: a string's value, a number's text, else empty.
std::string RawID(std::string_view raw);

// The inner events of a wrapper call and whether the call was decoded (a
// decoded call may yield none). Inner ids are "<id>#kesh-inner-<n>".
std::pair<std::vector<wire::TxEvent>, bool> DecodeWrapper(const wire::TxResult* result,
                                                          const wire::TxEvent& wrapper);

// The outer id and inner number of an inner call id; the id itself and 0
// when it has no valid suffix.
std::pair<std::string, int64_t> SplitInnerCallID(std::string_view id);

}  // namespace kesh::outputs
