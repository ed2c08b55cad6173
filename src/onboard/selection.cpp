#include "onboard/selection.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "onboard/canonical.h"

namespace kesh::onboard {
namespace {

Time Stamp(Time t) { return Truncate(t, std::chrono::seconds(1)); }

template <class T>
void SortByPath(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return a.path < b.path; });
}

// Compares stored paths again in canonical form: a path stored before a
// link or a worktree changed still names its repository.
template <class T>
bool HoldsCanonical(const std::vector<T>& list, const std::string& c) {
  return std::any_of(list.begin(), list.end(),
                     [&](const T& e) { return Canonical(e.path) == c; });
}

template <class T>
void RemoveCanonical(std::vector<T>& list, const std::string& c) {
  std::erase_if(list, [&](const T& e) { return Canonical(e.path) == c; });
}

// The charter or file path relative to repo when it lies inside it, else as
// given.
std::string RelativeTo(const std::string& repo, std::string_view file) {
  Result<std::string> rel = path::Rel(repo, Canonical(file));
  if (!rel || HasPrefix(*rel, "..")) return std::string(file);
  return *rel;
}

WrittenRepo* EntryFor(std::vector<WrittenRepo>& written, const std::string& repo) {
  for (WrittenRepo& w : written) {
    if (w.path == repo) return &w;
  }
  return nullptr;
}

}  // namespace

bool IconsAnswer::Covers(std::string_view agent) const {
  return std::find(covered.begin(), covered.end(), agent) != covered.end();
}

bool Selection::Asked() const { return !IsZero(asked_at) && asked_by != kNotAsked; }

std::vector<std::string> Selection::Writable() const {
  std::vector<std::string> out;
  out.reserve(selected.size());
  for (const Confirmed& c : selected) out.push_back(c.path);
  std::sort(out.begin(), out.end());
  return out;
}

bool Selection::IsWritable(std::string_view path) const {
  if (path.empty() || selected.empty()) return false;
  const std::string p = Canonical(path);
  for (const std::string& stored : Writable()) {
    const std::string r = Canonical(stored);
    if (r.empty()) continue;
    if (p == r || (p.size() > r.size() && HasPrefix(p, r) && p[r.size()] == '/')) return true;
  }
  return false;
}

std::optional<std::string> Selection::SelectedBy(std::string_view path) const {
  const std::string c = Canonical(path);
  for (const Confirmed& s : selected) {
    if (Canonical(s.path) == c) return s.by;
  }
  return std::nullopt;
}

bool Selection::IsDeclined(std::string_view path) const {
  return HoldsCanonical(declined, Canonical(path));
}

const WrittenRepo* Selection::WrittenIn(std::string_view repo) const {
  const std::string c = Canonical(repo);
  for (const WrittenRepo& w : written) {
    if (Canonical(w.path) == c) return &w;
  }
  return nullptr;
}

std::optional<IconsAnswer> Selection::IconsFor(std::string_view repo) const {
  const WrittenRepo* w = WrittenIn(repo);
  if (w == nullptr) return std::nullopt;
  return w->icons;
}

std::optional<IconsAnswer> Selection::ChartsFor(std::string_view repo) const {
  const WrittenRepo* w = WrittenIn(repo);
  if (w == nullptr) return std::nullopt;
  return w->charts;
}

void Selection::Confirm(const std::vector<std::string>& paths, std::string_view by, Time now) {
  const Time t = Stamp(now);
  for (const std::string& p : paths) {
    const std::string c = Canonical(p);
    if (c.empty()) continue;
    RemoveCanonical(declined, c);
    RemoveCanonical(seen, c);
    if (!HoldsCanonical(selected, c)) selected.push_back(Confirmed{c, t, std::string(by)});
  }
  SortByPath(selected);
}

void Selection::Decline(const std::vector<std::string>& paths, Time now) {
  const Time t = Stamp(now);
  for (const std::string& p : paths) {
    const std::string c = Canonical(p);
    if (c.empty()) continue;
    RemoveCanonical(selected, c);
    RemoveCanonical(seen, c);
    if (!HoldsCanonical(declined, c)) declined.push_back(DeclinedRepo{c, t});
  }
  SortByPath(declined);
}

void Selection::Unselect(const std::vector<std::string>& paths, Time now) {
  const Time t = Stamp(now);
  for (const std::string& p : paths) {
    const std::string c = Canonical(p);
    if (c.empty()) continue;
    RemoveCanonical(selected, c);
    if (!HoldsCanonical(declined, c) && !HoldsCanonical(seen, c)) seen.push_back(SeenRepo{c, t});
  }
  SortByPath(seen);
}

std::vector<Candidate> Selection::NoteSeen(const std::vector<Candidate>& candidates, Time now) {
  const Time t = Stamp(now);
  std::vector<Candidate> noted;
  for (const Candidate& cand : candidates) {
    if (!cand.Excluded.empty()) continue;
    const std::string c = Canonical(cand.Path);
    if (c.empty()) continue;
    if (HoldsCanonical(selected, c) || HoldsCanonical(declined, c) || HoldsCanonical(seen, c)) {
      continue;
    }
    seen.push_back(SeenRepo{c, t});
    noted.push_back(cand);
  }
  SortByPath(seen);
  return noted;
}

void Selection::NoteWritten(std::string_view repo, std::string_view charter,
                            std::string_view contract, Time now) {
  const std::string r = Canonical(repo);
  if (r.empty() || charter.empty()) return;
  const Time t = Stamp(now);
  const std::string rel = RelativeTo(r, charter);
  if (WrittenRepo* w = EntryFor(written, r)) {
    w->contract = std::string(contract);
    w->at = t;
    if (std::find(w->charters.begin(), w->charters.end(), rel) == w->charters.end()) {
      w->charters.push_back(rel);
    }
    std::sort(w->charters.begin(), w->charters.end());
    return;
  }
  WrittenRepo w;
  w.path = r;
  w.charters = {rel};
  w.contract = std::string(contract);
  w.at = t;
  written.push_back(std::move(w));
  SortByPath(written);
}

void Selection::NoteWrittenFile(std::string_view repo, std::string_view file,
                                std::string_view by, Time now) {
  const std::string r = Canonical(repo);
  if (r.empty() || file.empty()) return;
  const Time t = Stamp(now);
  WrittenFile f{RelativeTo(r, file), std::string(by), t};
  if (WrittenRepo* w = EntryFor(written, r)) {
    for (const WrittenFile& have : w->files) {
      if (have.path == f.path && have.by == f.by) return;
    }
    w->files.push_back(std::move(f));
    SortByPath(w->files);
    return;
  }
  WrittenRepo w;
  w.path = r;
  w.at = t;
  w.files = {std::move(f)};
  written.push_back(std::move(w));
  SortByPath(written);
}

namespace {

void NoteAnswer(std::vector<WrittenRepo>& written, std::string_view repo, IconsAnswer answer,
                std::optional<IconsAnswer> WrittenRepo::*field) {
  const std::string r = Canonical(repo);
  if (r.empty() || answer.answer.empty()) return;
  answer.at = Stamp(answer.at);
  std::sort(answer.covered.begin(), answer.covered.end());
  if (WrittenRepo* w = EntryFor(written, r)) {
    w->*field = std::move(answer);
    return;
  }
  WrittenRepo w;
  w.path = r;
  w.at = answer.at;
  w.*field = std::move(answer);
  written.push_back(std::move(w));
  SortByPath(written);
}

}  // namespace

void Selection::NoteIcons(std::string_view repo, IconsAnswer answer) {
  NoteAnswer(written, repo, std::move(answer), &WrittenRepo::icons);
}

void Selection::NoteCharts(std::string_view repo, IconsAnswer answer) {
  NoteAnswer(written, repo, std::move(answer), &WrittenRepo::charts);
}

void Selection::ForgetWritten(std::string_view repo) {
  RemoveCanonical(written, Canonical(repo));
}

Status MustBeWritable(std::string_view path, const Selection& selection) {
  if (selection.IsWritable(path)) return Ok();
  return Fail(MakeRefusal(std::string(path) + " is not a repository Kesh was invited to write in"));
}

}  // namespace kesh::onboard
