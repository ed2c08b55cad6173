#pragma once
// The write-consent selection kept in repos.json: which repositories the
// owner invited the system to write in, which they declined, which were seen
// since and not yet answered, and what the system wrote where. It gates
// writing only; reading and observing never look at it.
//
// Every path is stored in its canonical form (onboard/canonical.h). The
// questions compare the canonical form of each stored path with that of the
// given one; the recorders compare the stored path as it is. Changes are
// made in memory; the caller saves (selection_file.h). A plain value: not
// safe for concurrent change.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "onboard/candidate.h"

namespace kesh::onboard {

inline constexpr int kSelectionVersion = 1;

// The word of asked_by that means the owner was not asked.
inline constexpr std::string_view kNotAsked = "none";

struct Confirmed {
  std::string path;
  Time since{};
  std::string by;  // "repos add" when typed into the repository verb
};
KESH_JSON_RECORD(Confirmed, KESH_F(path, "path"), KESH_F(since, "since", json::kTimeNano),
                 KESH_F(by, "by"));

struct DeclinedRepo {
  std::string path;
  Time since{};
};
KESH_JSON_RECORD(DeclinedRepo, KESH_F(path, "path"), KESH_F(since, "since", json::kTimeNano));

struct SeenRepo {
  std::string path;
  Time first_seen{};
};
KESH_JSON_RECORD(SeenRepo, KESH_F(path, "path"),
                 KESH_F(first_seen, "first_seen", json::kTimeNano));

struct WrittenFile {
  std::string path;  // relative to the repository when inside it
  std::string by;
  Time at{};
};
KESH_JSON_RECORD(WrittenFile, KESH_F(path, "path"), KESH_F(by, "by"),
                 KESH_F(at, "at", json::kTimeNano));

// The owner's last answer to the icons (or flow-charts) question.
struct IconsAnswer {
  std::string answer;  // "yes", "no", …
  Time at{};
  std::vector<std::string> covered;  // agent names, sorted
  std::string failure;               // why the last drawing did not finish
  std::vector<std::string> draw;     // what was still to draw

  bool Covers(std::string_view agent) const;
};
KESH_JSON_RECORD(IconsAnswer, KESH_F(answer, "answer"), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(covered, "covered", json::kOmitEmpty),
                 KESH_F(failure, "failure", json::kOmitEmpty),
                 KESH_F(draw, "draw", json::kOmitEmpty));

struct WrittenRepo {
  std::string path;
  // Relative to the repository when inside it; sorted. Empty (null) while
  // the entry holds only files or answers.
  std::vector<std::string> charters;
  std::string contract;  // the contract block's version last written
  Time at{};
  std::vector<WrittenFile> files;  // sorted by path
  std::optional<IconsAnswer> icons;
  std::optional<IconsAnswer> charts;
};
KESH_JSON_RECORD(WrittenRepo, KESH_F(path, "path"), KESH_F(charters, "charters"),
                 KESH_F(contract, "contract"), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(files, "files", json::kOmitEmpty),
                 KESH_F(icons, "icons", json::kOmitEmpty),
                 KESH_F(charts, "charts", json::kOmitEmpty));

struct Selection {
  int version = 0;
  Time asked_at{};
  std::string asked_by;
  std::vector<Confirmed> selected;  // each list sorted by path
  std::vector<DeclinedRepo> declined;
  std::vector<SeenRepo> seen;
  std::vector<WrittenRepo> written;

  // ---- Questions.
  // The asked time is set and asked_by is not "none".
  bool Asked() const;
  // The selected paths, sorted.
  std::vector<std::string> Writable() const;
  // The path is a selected repository or lies inside one.
  bool IsWritable(std::string_view path) const;
  std::optional<std::string> SelectedBy(std::string_view path) const;
  bool IsDeclined(std::string_view path) const;
  const WrittenRepo* WrittenIn(std::string_view repo) const;
  std::optional<IconsAnswer> IconsFor(std::string_view repo) const;
  std::optional<IconsAnswer> ChartsFor(std::string_view repo) const;

  // ---- Changes. Times are taken in UTC, cut to the second.
  // Selects each path, taking it out of declined and seen; a repository
  // already selected keeps its own time and word.
  void Confirm(const std::vector<std::string>& paths, std::string_view by, Time now);
  void Decline(const std::vector<std::string>& paths, Time now);
  // Withdraws consent: the repository is offered again as seen, unless it
  // is declined, where it stays.
  void Unselect(const std::vector<std::string>& paths, Time now);
  // Notes offered candidates that are neither selected, declined nor seen;
  // returns those newly noted, as given, in input order.
  std::vector<Candidate> NoteSeen(const std::vector<Candidate>& candidates, Time now);
  void NoteWritten(std::string_view repo, std::string_view charter, std::string_view contract,
                   Time now);
  void NoteWrittenFile(std::string_view repo, std::string_view file, std::string_view by,
                       Time now);
  void NoteIcons(std::string_view repo, IconsAnswer answer);
  void NoteCharts(std::string_view repo, IconsAnswer answer);
  void ForgetWritten(std::string_view repo);
};
KESH_JSON_RECORD(Selection, KESH_F(version, "version"),
                 KESH_F(asked_at, "asked_at", json::kTimeNano), KESH_F(asked_by, "asked_by"),
                 KESH_F(selected, "selected", json::kAlwaysArray),
                 KESH_F(declined, "declined", json::kAlwaysArray),
                 KESH_F(seen, "seen", json::kAlwaysArray),
                 KESH_F(written, "written", json::kAlwaysArray));

// The refusal a writer shows: "<path> is not a repository Kesh was invited
// to write in" (a Refusal, kFailedPrecondition), with path as given; Ok when
// the selection makes path writable.
[[nodiscard]] Status MustBeWritable(std::string_view path, const Selection& selection);

}  // namespace kesh::onboard
