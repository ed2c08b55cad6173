/*
 * Writes a whole fixture into a new folder from a Shape. Generate checks the shape and the root,
 * writes the machine id, opens the registry and runs kSteps in order over one Gen, which carries
 * the layout, the plans and the random source from step to step. Txt, Span and Within all draw
 * from that one source, so the order of calls decides what they give. At the end the registry is
 * closed, the folder is read back for its counts and the marker is written last.
 */
#include "statefixture/generate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/os/remove_tree.h"
#include "base/scope_exit.h"
#include "base/thread.h"
#include "statefixture/gen.h"
#include "statefixture/text.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::statefixture {
namespace internal {

Status MakeDirs(const std::string& dir) { return MkdirAll(dir, 0755); }

// The folder must exist already. A symlink as the last part of the path is refused, an existing
// file is emptied first, and mode matters only for a file made here, less the umask.
Status WriteFileMode(const std::string& path, std::string_view text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int err = WriteAll(fd, text);
  // A write error can show up only at close, so it counts too, but an earlier error is kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(PathError("write", path, err));
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view text) {
  KESH_TRY(MakeDirs(path::Dir(path)));
  return WriteFileMode(path, text, 0644);
}

std::string Gen::Txt(std::string_view kind, bool sentence) {
  Range range;
  auto it = s.Text.find(std::string(kind));
  // A kind the shape does not list keeps Range's default bounds.
  if (it != s.Text.end()) range = it->second;
  return Text(r, range.lo, range.hi, sentence);
}

Duration Gen::SpanLength() const { return s.SpanDays * 24 * kHour; }

Duration Gen::Span() {
  int64_t lo = s.SessionMinutes.lo, hi = s.SessionMinutes.hi;
  // A low end of zero or less replaces both ends: 0 to 30 becomes 5 to 120.
  if (lo <= 0) lo = 5, hi = 120;
  return (lo + r.Range(0, hi - lo)) * kMinute;
}

Duration Gen::Within(Duration d) {
  // Keeps ten minutes free at the end of the span. For one day and a session of 2 h the bound is
  // 21 h 50 min. A session too long for the span starts at zero, which also keeps a negative bound
  // out of the unsigned cast.
  const int64_t bound = (SpanLength() - d - 10 * kMinute).count();
  if (bound <= 0) return Duration{0};
  return Duration{static_cast<int64_t>(r.Below(static_cast<uint64_t>(bound)))};
}

std::string Gen::Question() { return Txt("question", false) + "?"; }

int Gen::Workers() const { return opts.workers > 0 ? opts.workers : static_cast<int>(UsableCores()); }

Status Gen::Folders() {
  for (const std::string* d : {&l.StateDir, &l.ClaudeProjects, &l.CodexSessions, &l.Home, &l.Repos})
    KESH_TRY(MakeDirs(*d));
  return Ok();
}

}  // namespace internal

namespace {

using internal::Gen;

// A root holding anything at all, even one hidden file, is refused.
Status EmptyOrAbsent(const std::string& root) {
  kesh::Result<std::vector<fs::DirEntry>> entries = fs::Real().List(root);
  if (!entries) return HasCode(entries.error(), Code::kNotFound) ? Ok() : Status(Fail(entries.error()));
  if (!entries->empty())
    return Fail(Error(Code::kAlreadyExists,
                      fmt::format("statefixture: {} is not empty — a fixture is written into a new "
                                  "folder, never over anything",
                                  root)));
  return Ok();
}

// Its own generator, so no other shape field moves the machine id.
Status WriteMachineID(const std::string& state_dir, int64_t seed) {
  // This runs before the folders step, and WriteFileMode makes no folders.
  KESH_TRY(internal::MakeDirs(state_dir));
  // The same seed gives the same id. The XOR keeps these draws from following those of Gen, which
  // is seeded with the bare seed.
  Rand m(static_cast<uint64_t>(seed) ^ 0x6d616368696e65ULL);
  return internal::WriteFileMode(path::Join(state_dir, "machine-id"), "mac_" + Hex(m, 6), 0600);
}

struct Step {
  std::string_view name;
  Status (Gen::*run)();
};

// Array order is run order. The registry step sets each session's id, for one, so a step that
// reads it must come later.
constexpr Step kSteps[] = {
    {"folders", &Gen::Folders},         {"repositories", &Gen::Repositories},
    {"sessions", &Gen::PlanSessions},   {"transcripts", &Gen::Transcripts},
    {"index", &Gen::Index},             {"registry", &Gen::Registry},
    {"scratchpad", &Gen::Scratchpad},   {"outputs", &Gen::Outputs},
    {"work", &Gen::Work},               {"plain files", &Gen::PlainFiles},
};

}  // namespace

kesh::Result<statefixture::Result> Generate(const std::string& root_in, Time now_in,
                                            const Shape& shape, const GenerateOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  KESH_TRY(shape.Check());
  KESH_ASSIGN_OR_RETURN(std::string root, path::Abs(root_in));
  // Must stay ahead of the remover below: a refused folder holds files that are not ours, and any
  // error after that point deletes the root.
  KESH_TRY(EmptyOrAbsent(root));

  // From here on nothing half-written is left: the root goes on any error,
  // also when it existed empty before.
  bool done = false;
  ScopeExit remove([&] {
    if (!done) (void)RemoveTree(root);
  });

  const Time now = Truncate(now_in, kSecond);
  // Gen keeps references to shape and options, so both must outlive it.
  Gen g(shape, now, Of(root), options);
  if (Status st = WriteMachineID(g.l.StateDir, shape.Seed); !st)
    return Fail(Wrap(st.error(), "statefixture: machine id"));
  // Laid out as the daemon lays out a new file: with the Scratchpad's tables,
  // which the fixture fills.
  g.reg = registry::Registry::New(g.l.StateDir,
                                  {.families = {topics::scratchpad::ScratchpadSchema()}});
  // Declared after the remover and so run before it: on an error the registry is closed before its
  // files are deleted. On success this is a second Close, whose result is dropped.
  ScopeExit close_registry([&] { (void)g.reg->Close(); });

  for (const Step& step : kSteps) {
    const auto step_began = std::chrono::steady_clock::now();
    if (Status st = (g.*step.run)(); !st)
      return Fail(Wrap(st.error(), fmt::format("statefixture: {}", step.name)));
    if (options.step_took)
      options.step_took(step.name, std::chrono::duration_cast<Duration>(
                                       std::chrono::steady_clock::now() - step_began));
    // The hook runs once the repositories exist and before sessions are planned. Its time is not
    // in the step's figure, and its error ends the run under the step's name.
    if (step.run == &Gen::Repositories && options.after_repositories) {
      if (Status st = options.after_repositories(g.l); !st)
        return Fail(Wrap(st.error(), fmt::format("statefixture: {}", step.name)));
    }
  }
  // Closed here by hand so that a failure is reported, and before the fixture is read back.
  if (Status st = g.reg->Close(); !st)
    return Fail(Wrap(st.error(), "statefixture: closing the registry"));

  auto [counts, read] = Read(g.l);
  if (!read) return Fail(Wrap(read.error(), "statefixture: reading the fixture back"));
  // The work figures come from the generator's own tally, not from the read.
  counts.Tasks = g.wc.tasks;
  counts.Attempts = g.wc.attempts;
  counts.OpenQuestions = g.wc.questions;
  counts.TaskStates = g.wc.states;

  statefixture::Result res;
  res.Shape = shape.Name;
  res.Now = now;
  res.Counts = std::move(counts);
  res.Took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - began)
                 .count();
  KESH_ASSIGN_OR_RETURN(std::string marker, MarkerText(res));
  KESH_TRY(internal::WriteFileMode(path::Join(root, kMarkerFile), marker, 0644));
  // Set only once the marker is written; a failure in either line above still removes the root.
  done = true;
  return res;
}

}  // namespace kesh::statefixture
