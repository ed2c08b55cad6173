#pragma once
// A verb's flag parse whose failure shows the verb's own usage: the flag
// set writes into a memory stream, and on an error only its one-line
// message goes to standard error, followed by the usage text given.
// One per parse; not safe for concurrent use.

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/json_record.h"

namespace kesh::cli {

// Where a verb has read and checked its words and is about to act: true
// when it must return 0 there instead, because a test is checking that
// each verb's usage line is accepted by its parser (see below). Off in the
// program; safe for concurrent use.
bool StopAfterParse();

namespace internal {
// Tests: switches the stop on or off; the count is of the verbs that got
// there since it was switched on.
void SetStopAfterParseForTesting(bool on);
int StopsAfterParse();
}  // namespace internal

// Whether a is the --json switch: "--json" or "-json", bare or with a
// boolean value as a flag set reads one ("--json=false"); *on, when given,
// says which. The one test of the dispatcher and of the verbs.
bool IsJsonFlag(std::string_view a, bool* on = nullptr);

// Takes every --json switch (IsJsonFlag) out of args; true when the last
// one asks for JSON. For verbs that read their words by hand and print
// JSON when asked.
bool TakeJsonFlag(std::vector<std::string>& args);

// v as a verb's --json prints it: one compact JSON document and a newline.
template <class T>
[[nodiscard]] Result<std::string> JSONLine(const T& v) {
  // Every list [] and never null, as VerbJSONOptions (termout.h) says.
  json::Options options;
  options.lists_never_null = true;
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(v, options));
  return text + "\n";
}

// Prints line on out and answers 0; when it holds an encoding failure,
// "<verb>: <error>" goes to err instead and the answer is 1.
int PutJSONLine(std::FILE* out, std::FILE* err, std::string_view verb, const Result<std::string>& line);

// PutJSONLine of JSONLine(v).
template <class T>
int PutJSON(std::FILE* out, std::FILE* err, std::string_view verb, const T& v) {
  return PutJSONLine(out, err, verb, JSONLine(v));
}

// Refuses a flag `kesh <words>` does not take (UnknownFlagRefusal, the flag
// named as typed; switches are the verb's own, refused a value) on err and
// answers 2: for the dispatcher and for every verb that reads its own words.
int RefuseFlag(std::FILE* err, std::string_view words, std::string_view typed,
               std::initializer_list<std::string_view> switches = {});

// The refusal "<command>: <refusal>" as a verb prints it, where a refusal
// that is the command's synopsis ("kesh work answer <id> ...") is said once:
// "<command>: it takes <id> ..." and the line that says where the usage is.
std::string VerbRefusal(std::string_view command, std::string_view refusal);

class VerbFlagOutput {
 public:
  VerbFlagOutput();
  ~VerbFlagOutput();
  VerbFlagOutput(const VerbFlagOutput&) = delete;
  VerbFlagOutput& operator=(const VerbFlagOutput&) = delete;

  // Where the flag set is to write.
  std::FILE* stream() const { return mem_ != nullptr ? mem_ : stderr; }
  // Parses args with fs; on an error (a help request included) writes the
  // set's message line, when it gave one, and usage to standard error. With
  // words given, a flag the set does not define is refused as RefuseFlag
  // does instead.
  bool Parse(FlagSet& fs, const std::vector<std::string>& args, std::string_view usage,
             std::string_view words = {});

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* mem_ = nullptr;
};

}  // namespace kesh::cli
