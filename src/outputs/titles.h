#pragma once
// What an output row shows of the files it names: the title of a markdown
// or HTML document, an agent's summary capped at a sentence, a plan's
// summary from its page or first paragraph, and the same deliverable saved
// in several formats side by side (plan.md beside plan.html), listed as
// formats of one row.
//
// Files named by rows come from transcripts: they are read only when they
// are regular files, opened without blocking, and only their heads. Titles
// and folder listings are cached for the process, each cache under its own
// mutex and emptied whole when it outgrows its bound; no lock is held while
// a file is read. Safe for concurrent use.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "repos/checkout_resolver.h"  // CleanWhat
#include "outputs/state/records.h"
#include "wire/topics_outputs.h"

namespace kesh::outputs {

inline constexpr size_t kTitleCacheMax = 32767;
inline constexpr size_t kFormatDirCacheMax = 4095;
inline constexpr size_t kSummaryMax = 600;

struct CappedSummary {
  std::string text;
  bool cut = false;
  friend bool operator==(const CappedSummary&, const CappedSummary&) = default;
};
// At most 600 code points: the last sentence end within them, else 599 cut
// at a word with "…".
CappedSummary CapSummary(std::string_view text);

// Numeric references and the HTML5 named references decoded as an HTML
// parser does (a known name without its ";" is taken as its longest prefix).
std::string DecodeHTMLEntities(std::string_view text);

// The title of a "file", "report" or "document" ending in .md or .html:
// the first "# " heading of the first 40 lines, or the <title> of the head.
// Empty when there is none, the file cannot be read or is kept out.
std::string TitleOf(std::string_view kind, const std::string& ref);
// TitleOf with the status call given: status names the file's status
// (following links), or null when it cannot be stated. A caller that
// states many paths asks each once.
using TitleStatusFn = std::function<const struct stat*(const std::string& path)>;
std::string TitleOf(std::string_view kind, const std::string& ref, const TitleStatusFn& status);

// (path without its extension, the extension without the dot).
std::pair<std::string, std::string> StemOf(std::string_view path);
// Adds {label, path} unless that path is there, then sorts by label.
void AppendFormat(std::vector<wire::OutputFormat>& formats, std::string_view label,
                  std::string_view path);
// Lists the other formats beside each file row's path.
void AttachFormats(std::vector<wire::Output>& rows);
// Review rows of one stem become one: the better-ranked state keeps the
// place of the newer row and lists the other's path as a format.
std::vector<wire::Output> CollapseFormatTwins(std::vector<wire::Output> rows);

// The description of plan.html beside plan_md, else its first paragraph;
// capped.
std::string PlanSummary(const std::string& plan_md);
// Modification times of plan.html beside plan_md and of plan_md (UTC; zero
// when unreadable).
PlanRead PlanStamp(const std::string& plan_md);

// The status calls of titles (following links), of the format listings,
// and the folder read; tests replace them.
using StatPathFn = std::function<Result<struct stat>(const std::string& path)>;
StatPathFn& StatPath();
using FormatsStatFn = std::function<Result<fs::FileInfo>(const std::string& path)>;
FormatsStatFn& FormatsStat();
using FormatsReadDirFn = std::function<Result<std::vector<fs::DirEntry>>(const std::string& dir)>;
FormatsReadDirFn& FormatsReadDir();
// The status call of name inside a folder held open as dir_fd (following
// links): a row build states thousands of paths in a few folders, each of
// whose paths is then walked once. The build states a path through it when
// the path's folder opens, else through StatPath; tests replace both.
// It answers false, with nothing to say, when the name cannot be stated:
// most names a build asks after are not there, and each answer is cheap.
using StatAtFn = std::function<bool(int dir_fd, const char* name, struct stat* st)>;
StatAtFn& StatAt();
// The names in a folder held open as dir_fd, each handed to each; false,
// and the names handed so far worth nothing, when it cannot be read or
// holds more than most. A build that has missed several names in one
// folder lists it once, and a name not listed answers as missing without
// a status call. Tests replace it.
using NamesAtFn = std::function<bool(int dir_fd, size_t most,
                                     const std::function<void(std::string_view name)>& each)>;
NamesAtFn& NamesAt();

// Cache sizes, for tests and benchmarks.
size_t TitleCacheSize();
size_t FormatDirCacheSize();

}  // namespace kesh::outputs
