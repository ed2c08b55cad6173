#pragma once
// How the owner's terminal reports write things: times and the legend that
// names their zone, ages, durations, byte sizes and counts, one-line cuts of
// long text, tables, and a verb's `--json` document. Plain functions of their
// arguments, except the display-zone switch, which a verb sets once from its
// --utc flag before it prints anything (and before it starts any thread).

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"  // Comma
#include "base/text/term_text.h"
#include "base/time.h"
#include "wire/envelope.h"

namespace kesh::wire {
class TopicValue;
}  // namespace kesh::wire

namespace kesh::cli {

// Writes s to f and flushes at once, so a verb's lines reach a pipe in order
// with its other stream and before it blocks or exits. On standard error
// the text is laid out for ErrorColumns() first (FitLines): a verb's
// sentences there are read on the same terminal as its reports.
void Put(std::FILE* f, std::string_view s);

// Ends standard output once the answer is in it: flushed, then pointed at
// /dev/null, so a reader of a pipe has the answer's end at once while the
// process still finishes its writes and closes before its exit (the caller
// still has the status only then). False when the flush failed: the answer
// did not all reach the reader.
bool EndStandardOutput();

// The display-zone switch: off writes times in the local zone, on in UTC.
// It changes Stamp and ZoneLegend only, never JSON.
void SetUTCDisplay(bool on);
bool UTCDisplay();

// "2026-08-18 17:20 PDT", or "2026-08-19 00:20Z" under UTC display; minute
// precision, cut. A zero time gives "—".
std::string Stamp(Time t);
// The first line of every text report (an empty line follows it).
std::string ZoneLegend();

// HumanDuration of the whole seconds of |d|: "59s", "1h", "26h 30m", "3d".
std::string Short(Duration d);
// One-unit age of a count of seconds (base/text/term_text.h).
using ::kesh::WorkAge;
// HumanDuration of a count of seconds: "45s", "3m 20s", "21h 20m", "14d".
std::string Dur(int64_t seconds);
// The larger unit of HumanDuration of d: "0s" (under a second too), "59s",
// "5m", "47h", "3d"; negative counts as 0.
std::string HumanAge(Duration d);
// HumanAge(d), appended to out.
void AppendHumanAge(std::string& out, Duration d);
// "in 1h" for a time ahead of now, "3d ago" for one behind it.
std::string RelativeWords(Time t, Time now);
// Trimmed, on one line, and at most n bytes: longer text gives its first
// n-1 bytes (never half a character) and "…". n is at least 1.
std::string Truncate(std::string_view s, size_t n);
// The one-line cut to n characters (base/text/term_text.h).
using ::kesh::Ellipsis;

// One named flag taken out of a free argument list. `flag` is as typed,
// hyphens included ("--limit"). On a refusal ("--limit is said once.",
// "--limit needs a value.") the other members are empty.
struct TakenFlag {
  std::vector<std::string> rest;
  std::string value;
  bool given = false;
  std::string refusal;
};
TakenFlag TakeFlag(const std::vector<std::string>& args, std::string_view flag);

// The table layout every owner report uses (base/text/term_text.h).
using ::kesh::TabWriter;

// A report table: a header row, then data rows, each begun with two blanks.
// The header is written even when no row follows. A control character in a
// cell (a tab or line feed included) is written visibly (VisibleControls).
// Laid out wider than OutputColumns(), it is fitted (FitToWidth): its last
// column, where a table's words are, may be cut to 12 characters (never
// below its header); then columns are left out from the right, never the
// first, and a line after the table names them.
class TextTable {
 public:
  TextTable(std::FILE* out, const std::vector<std::string>& header);
  void Row(const std::vector<std::string>& cells);
  // A row of two blanks and one tab per column of the header: an empty line
  // that keeps the rows after it aligned with those before it.
  void Spacer();
  bool Flush();
  std::string Take();

 private:
  // Writes the rows, fitted to the width, into w_.
  void LayOut();

  TabWriter w_;
  // The rows as given, the header first; an empty row is a spacer.
  std::vector<std::vector<std::string>> rows_;
};

// The width a report is laid out for: COLUMNS when it holds a count above
// 0 (as git reads it), else the width of the terminal on standard output,
// else 80 (a pipe, a file).
size_t OutputColumns();
// The same for standard error: COLUMNS, else the width of the terminal on
// standard error, else 80.
size_t ErrorColumns();

// How one column of a table fitted to a width gives way. A column is cut,
// widest first, down to `floor` characters (never below its header), a cut
// cell ending in "…" (at its start, for a path, when `cut_front`); when every
// column at its floor is still too wide, columns are left out, the lowest
// `keep` first. A keep of 0 is never left out; a floor of 0 never cuts.
struct FitColumn {
  size_t floor = 0;
  int keep = 0;
  bool cut_front = false;
};
// The rows (the header first) of a table laid out as TextTable lays it out,
// fitted to `width` characters: the kept columns' cells, cut where needed,
// and the headers of the columns left out, in the table's order. A table
// that cannot fit even so keeps its never-left-out columns at their floors.
struct FittedTable {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> left_out;
};
FittedTable FitToWidth(const std::vector<std::vector<std::string>>& rows,
                       const std::vector<FitColumn>& columns, size_t width);

// lead, then text laid out in lines of at most width characters, broken at
// blanks, each line after the first indented as far as lead is wide; each
// line ends with a line feed. A word longer than a line stands alone on
// one; a width too small to leave 20 characters after lead does not wrap.
// With unit_sep (" · "), text breaks only between its units where a unit
// fits on a line, the separator's mark ending the line before the break.
std::string HangingLines(std::string_view lead, std::string_view text, size_t width,
                         std::string_view unit_sep = {});

// A report's text fitted to width: each line wider than width is wrapped
// (HangingLines, at " · " units where it has them) under its label column
// when it has one ("   scale:        …": the text after the first run of two
// blanks within the line's first half), with the lines after it that go on
// in that column, else under its indent and two blanks more; a long line
// said already (60 characters or more, the same words) is not said again.
// Lines that fit, and a table's rows (two gaps of two blanks or more), are
// kept as they are: tables are fitted by TextTable.
std::string FitLines(std::string_view text, size_t width);

// Indented JSON laid out for width as JSON allows, so it still reads back
// as the same document: a member's line wider than the width goes on after
// its key's colon, on the next line two blanks further in. A value is never
// broken: one wider than the room keeps its line whole, as a path does.
std::string FitJSONLines(std::string_view text, size_t width);

// The options `--json` documents are written with: two blanks per level,
// HTML characters escaped, every list [] and never null.
json::Options EmitOptions();
// A verb's own JSON written compact: HTML characters escaped, every list []
// and never null (the contract's bytes for the same record may say null).
json::Options VerbJSONOptions();
// A snapshot topic's record written as a verb's own JSON (VerbJSONOptions).
Result<std::string> TopicJSON(const wire::TopicValue& topic);
// Writes a document (or reports why it could not be made) on out with one
// line feed; 0, or 1 after "kesh: <error>" on err when encoding or writing
// failed.
int EmitEncoded(const Result<std::string>& doc, std::FILE* out = stdout,
                std::FILE* err = stderr);
template <class T>
int Emit(const T& v, std::FILE* out = stdout, std::FILE* err = stderr) {
  return EmitEncoded(json::Encode(v, EmitOptions()), out, err);
}

// The envelope a report's `--json` prints: type "snapshot", at, the topic
// (empty for the whole snapshot) and the record's bytes.
wire::Envelope TopicEnvelope(std::string_view topic, json::Raw data, Time at);
// Encodes the record and emits it as that envelope, at the current time.
template <class T>
int EmitTopic(std::string_view topic, const T& record, std::FILE* out = stdout,
              std::FILE* err = stderr) {
  Result<std::string> data = json::Encode(record, VerbJSONOptions());
  if (!data) return EmitEncoded(Fail(data.error()), out, err);
  return Emit(TopicEnvelope(topic, json::Raw::Trusted(std::move(*data)), Now()), out, err);
}

}  // namespace kesh::cli
