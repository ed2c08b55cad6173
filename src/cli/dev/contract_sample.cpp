/*
 * Prints one of three fixed sample documents as indented JSON. RunContractSample picks the sample
 * by name, its builder returns a document or an error, and EmitIndented encodes the whole text
 * before writing any of it, so a failed build or encoding leaves standard output empty and ends
 * with 1.
 */
#include "cli/dev/contract_sample.h"

#include <cstdio>

#include "base/flags.h"
#include "base/json_record.h"
#include "base/strconv.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "wire/scalars.h"

namespace kesh::cli {

KESH_JSON_RECORD(Sample2bDoc,
    KESH_F(type, "type"),
    KESH_F(at, "at", wire::kTime),
    KESH_F(data, "data"),
    KESH_F(transcript_page, "transcript_page"),
    KESH_F(transcript_event, "transcript_event"),
    KESH_F(transcript_follow_status, "transcript_follow_status"),
    KESH_F(transcript_follow_ended, "transcript_follow_ended"),
    KESH_F(fetch_result, "fetch_result"));

namespace contract_sample {
namespace {

template <class T>
Result<std::string> Indented(const T& doc) {
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(doc, json::Options::Indented("", "  ")));
  text += '\n';
  return text;
}

// Writes the document, or says why it could not be encoded.
template <class T>
int EmitIndented(const Result<T>& doc) {
  if (!doc) {
    // The sample's own data was refused: a fault of the sample, never of
    // the input, and nothing goes to standard output.
    Put(stderr, doc.error().text() + "\n");
    return 1;
  }
  // The overload is chosen by the document's type, so a new kind of sample needs its own
  // IndentedText beside the three below.
  Result<std::string> text = IndentedText(*doc);
  if (!text) {
    Put(stderr, "kesh: " + text.error().text() + "\n");
    return 1;
  }
  Put(stdout, *text);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace contract_sample

using contract_sample::EmitIndented;
using contract_sample::Indented;

Result<std::string> IndentedText(const Sample2bDoc& doc) { return Indented(doc); }
Result<std::string> IndentedText(const wire::Messages& doc) { return Indented(doc); }
Result<std::string> IndentedText(const wire::Runs& doc) { return Indented(doc); }

int RunContractSample(const std::vector<std::string>& args) {
  FlagSet fs("contract-sample", stderr);
  // A request for help ends with 0, any other parse error with 2.
  if (Status st = fs.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  // Without a word the sample is "2b"; words after the first are ignored.
  const std::string name = fs.Args().empty() ? "2b" : fs.Args().front();
  const bool known = name == "2b" || name == "messages" || name == "runs";
  // An unknown name skips this early return, so it still reaches the error at the end and gives 2.
  if (known && StopAfterParse()) return 0;
  if (name == "2b") return EmitIndented(Sample2b());
  if (name == "runs") return EmitIndented(SampleRuns());
  if (name == "messages") return EmitIndented(SampleMessages());
  Put(stderr, "kesh contract-sample: no sample " + Quote(name) + " (2b | messages | runs)\n");
  return 2;
}

}  // namespace kesh::cli
