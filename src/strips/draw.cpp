/*
 * Draws one strip by two Codex calls in a row, with checks after the first that decide whether the
 * second is worth making. draw takes the plan's record as input, has a script written and checked,
 * then reads the plan and the settings again before it opens a work folder for the picture call.
 * findPicture reads back what that call left, and keep links the stamped JPEG under the plan's
 * next free number. A give-back is possible after the script call alone; later outcomes are
 * reported to the walker as fail, skip, miss or drawn. Scope guards remove the work folder and the
 * temporary, so early returns need no clean-up.
 */
#include "strips/draw.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/self_exe.h"
#include "runtimes/choice.h"
#include "runtimes/failure.h"
#include "strips/band.h"
#include "strips/job.h"
#include "strips/prompts.h"
#include "strips/script_check.h"
#include "strips/walk.h"
#include "supervise/errors.h"
#include "supervise/live_guard.h"
#include "supervise/runner.h"
#include "work/plans/plans.h"
#include "work/plans/strips.h"

namespace kesh::strips {

namespace {

constexpr std::string_view kPurpose = "comic_strip";
constexpr std::string_view kWorkFolder = "work";

std::string drawFirstLine(std::string_view text) { return runtimes::FirstChildLine(text); }

// One plain path element: safe to join under a folder.
bool PlainElement(std::string_view s) {
  // The NUL test is there because a C path ends at its first NUL: "a\0b" would reach the system as
  // "a".
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A name part that cannot leave the folder it is joined under.
std::string FolderSafe(std::string_view s) {
  // Replaces instead of refusing, so a step key a/b still gets a folder, a_b. A ".." passes
  // unchanged, but both users of the result join it to more text with dashes, so it never stands
  // as a path element of its own.
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  return out;
}

// Judged from the last dot, in lower case: newer.PNG counts, a.png.txt and a name without a dot do
// not.
bool PictureName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ToLower(name.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

struct Candidate {
  std::string path;
  struct timespec mtime {};
  // Tells "nothing yet" from a file whose time is zero, so the first picture met is taken whatever
  // its mtime.
  bool found = false;
};

// Strict on purpose: equal times give false, which is what lets WalkPictures keep the first of a
// tie.
bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The folder's tree in lexical order, links not followed, errors passed
// over; the newest picture file kept, the first on equal times.
void WalkPictures(const std::string& dir, const std::string& skip, Candidate& best, int depth) {
  // The starting folder is depth 0, so folders down to 64 levels below it are read and deeper ones
  // passed over.
  if (depth > 64) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered and the directory closed before any descent, so the walk holds one
  // directory open at a time however deep the tree.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; without the sort, which of two equally old pictures wins could
  // change from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = path::Join(dir, n);
    struct stat st {};
    // An entry may have gone since it was listed. lstat describes a link itself, so a link is
    // neither a folder nor a plain file below and drops out.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      WalkPictures(p, skip, best, depth + 1);
      continue;
    }
    // Only plain files: a device or a pipe named like a picture must not
    // hang the reader.
    if (!S_ISREG(st.st_mode) || !PictureName(n) || p == skip) continue;
    if (!best.found || Newer(st.st_mtim, best.mtime)) best = Candidate{p, st.st_mtim, true};
  }
}

Result<std::string> WorkFolder(const std::string& state_dir, const Event& ev, Time start) {
  const std::string parent = path::Join(state_dir, kStripsFolder, kWorkFolder);
  KESH_TRY(MkdirAll(parent, 0700));
  const std::string dir = path::Join(
      parent, fmt::format("{}-{}-{}", FolderSafe(ev.plan), FolderSafe(ev.step), UnixNano(start)));
  // Plain mkdir, unlike the parent's MkdirAll: a folder already there is an error, not one to
  // share with another draw.
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(PathError("mkdir", dir, errno));
  return dir;
}

void WriteSheet(const std::string& file) {
  // O_EXCL refuses a name that already exists, a link included, so the sheet goes into a new file
  // or nowhere.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)WriteAll(fd, CharacterSheet());
  ::close(fd);
}

int64_t SecondsBetween(Time from, Time to) {
  const double s = std::chrono::duration<double>(to - from).count();
  // Rounds to the nearest second: 79.6 becomes 80.
  return static_cast<int64_t>(std::llround(s));
}

// What both calls have in common. draw adds the sandbox, session, image and folder to the picture
// call only.
runtimes::CodexRun StripRun(std::string prompt) {
  runtimes::CodexRun r;
  r.Stdin = std::move(prompt);
  r.Args = {"-c", "model_reasoning_effort=\"medium\""};
  r.Purpose = std::string(kPurpose);
  return r;
}

std::string GeneratedFolder(const Job& job) {
  if (job.GeneratedImages) return job.GeneratedImages();
  // The choice carries just the name, so an environment set on some other Choice plays no part in
  // this folder.
  return path::Join(runtimes::CodexHome(runtimes::Choice{.Name = "codex"}), "generated_images");
}

}  // namespace

Result<std::string> record(Job& job, const Context& ctx, const std::string& plan) {
  if (job.Record) return job.Record(ctx, plan);
  return DefaultRecord(ctx, job.RecordExe, plan);
}

Result<std::string> DefaultRecord(const Context& ctx, const std::string& exe, const std::string& plan) {
  std::string program = exe;
  // A test program that forgot its record reader would run itself, and
  // with it every test, as `plan show`.
  if (program.empty() && supervise::IsTestProgram()) {
    return Fail(supervise::MakeNotStarted("kesh plan show", "a test program does not run itself", std::nullopt));
  }
  if (program.empty()) {
    Result<std::string> self = platform::SelfExecutable();
    if (!self) return Fail(Code::kNotFound, "cannot find executable path");
    program = *self;
  }
  supervise::Limits limits;
  limits.kind = "kesh plan show";
  limits.deadline = kRecordLimit;
  limits.max_stdout = kRecordMax;
  // Kept apart so that the output is the record alone and the error below can quote standard
  // error.
  limits.stderr_to_stdout = false;
  supervise::RunResult run = supervise::Run(ctx, limits, [&](const Context&) {
    supervise::Command cmd;
    cmd.argv = {program, "plan", "show", plan};
    return cmd;
  });
  if (!run.status) {
    const Error& err = run.status.error();
    if (const auto* exit = As<supervise::ExitError>(err); exit != nullptr) {
      const std::string line = drawFirstLine(exit->stderr_text);
      // Keeps the code and wraps the first error, so callers can still test what kind it was.
      if (!line.empty()) return Fail(WrapAll(err.code(), err.text() + ": " + line, {err}));
    }
    return Fail(err);
  }
  return std::move(run.output);
}

// The first folder holding any picture settles the answer: a newer one in the work folder is not
// looked at once the session's folder has one.
Result<Raster> findPicture(const std::string& generated, const std::string& session, const std::string& work) {
  std::vector<std::string> folders;
  // The id comes from Codex's output: joined only when it cannot climb out.
  if (PlainElement(session)) folders.push_back(path::Join(generated, session));
  folders.push_back(work);
  // Compared as a full path, so only the sheet at the top of the work folder is passed over, not a
  // file of that name further down.
  const std::string sheet = path::Join(work, kSheetName);
  for (const std::string& folder : folders) {
    Candidate best;
    WalkPictures(folder, sheet, best, 0);
    if (!best.found) continue;
    // The file may have changed since lstat saw it, hence the size cap and the refusal to follow a
    // link here too. A picture that fails to read or decode ends the search; the next folder is
    // not tried.
    KESH_ASSIGN_OR_RETURN(std::string bytes, ReadFileBoundedNoFollow(best.path, kPictureFileMax));
    Result<Raster> img = DecodePicture(bytes);
    if (!img) return Fail(Wrap(img.error(), best.path + " does not decode"));
    return img;
  }
  std::string all;
  for (const std::string& f : folders) all += (all.empty() ? "" : " or ") + f;
  return Fail(Code::kNotFound, "no PNG or JPEG under " + all);
}

Result<KeptStrip> keep(const std::string& state_dir, const std::string& plan, const State& st, std::string_view jpeg,
                       const std::function<void(int64_t k)>& linking) {
  if (!PlainElement(plan)) {
    return Fail(Code::kInvalidArgument, "strips: " + Quote(plan) + " is not a plan id a folder can be named by");
  }
  const std::string dir = PlanFolder(state_dir, plan);
  KESH_TRY(MkdirAll(dir, 0700));
  // In the plan's own folder, because a hard link cannot cross file systems. mkstemps writes the
  // chosen name back into tmp, and its 4 is the length of ".jpg".
  std::string tmp = path::Join(dir, ".strip-XXXXXX.jpg");
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // Removes the temporary name only; once linked, the data lives on as m<k>.jpg.
  ScopeExit remove_tmp([&] { ::unlink(tmp.c_str()); });
  {
    ScopeExit close_fd([fd] { ::close(fd); });
    if (WriteAll(fd, jpeg) != 0) return Fail(PathError("write", tmp, errno));
    // Synced before the link, so the final name does not appear ahead of the data it points to.
    if (::fsync(fd) != 0) return Fail(PathError("sync", tmp, errno));
    // mkstemps creates the file as 0600, and fchmod is not narrowed by the umask.
    if (::fchmod(fd, 0644) != 0) return Fail(PathError("chmod", tmp, errno));
  }
  for (int64_t k = Kept(state_dir, plan, st) + 1;; ++k) {
    if (linking) linking(k);
    const std::string file = path::Join(dir, fmt::format("m{}.jpg", k));
    // link fails on a taken name where rename would replace the file, so an earlier strip is never
    // overwritten.
    if (::link(tmp.c_str(), file.c_str()) == 0) return KeptStrip{k, file};
    // Only a taken name moves on to the next number; another error could repeat for each k without
    // end.
    if (errno != EEXIST) return Fail(PathError("link", file, errno));
  }
}

bool notRun(const Context& ctx, const Status& err) {
  if (err) return false;
  // ctx is the pass's context, not the timed one of the call, so running out of kScriptLimit does
  // not by itself count as not run.
  return Is(err.error(), supervise::kErrNotStarted) || ctx.IsDone();
}

bool draw(Walker& w, const Event& ev, int64_t prev, const DrawInput& in) {
  Job& job = w.job();
  const Context& ctx = w.ctx();
  const Time start = w.now();

  // A backfill tells the plan as it stood at its milestone.
  bool done = in.view.Done;
  std::string up_to;
  if (ev.backfill) {
    // With milestones a and then b reached, a backfill of a names a's title in up_to and counts
    // the plan as not done, even if it is by now. A backfill of b, the latest, keeps the view as
    // it is.
    std::optional<work::StepView> latest = work::LatestReachedMilestone(in.view);
    if (!latest || latest->Step.Key != ev.step) {
      for (const work::StepView& s : in.view.Steps) {
        if (s.Step.Key == ev.step) up_to = "\u00AB" + s.Step.Title + "\u00BB";
      }
      done = false;
    }
  }

  runtimes::CodexCall script_call;
  {
    auto [script_ctx, cancel] = WithTimeout(ctx, kScriptLimit);
    script_call = job.Run(script_ctx, StripRun(ScriptPrompt(in.record, done, up_to)));
    cancel();
  }
  if (notRun(ctx, script_call.Err)) return w.giveBack(ev, prev, script_call.Err.error());
  if (!script_call.Err) {
    w.fail(ev, drawFirstLine(script_call.Err.error().text()), "the script call");
    return true;
  }
  const std::string script(TrimSpace(script_call.Result.Text));
  if (!threePanels(script)) {
    w.fail(ev, "the script was not three panels", drawFirstLine(script));
    return true;
  }
  if (Status checked = CheckScript(script, in.record); !checked) {
    // The miss keeps the fixed reason; the exact mismatch goes along as the detail.
    w.fail(ev, std::string(ErrScriptMismatch.text), checked.error().text());
    return true;
  }

  // The plan and the settings again: either may have changed during the call.
  if (Result<work::PlanView> again = job.Store.Plans->GetPlan(ctx, ev.plan); again && again->Plan.State == "stopped") {
    w.skip(ev, "the plan is stopped");
    return true;
  }
  Result<work::StripSettings> settings = job.Store.Strips->StripSettings(ctx);
  if (!settings) {
    w.miss(ev, Miss{.kind = "unreadable", .detail = "the settings could not be read: " +
                                                    drawFirstLine(settings.error().text())});
    return true;
  }
  if (std::optional<Miss> m = w.settingsMiss(ev, *settings)) {
    w.miss(ev, *m);
    return true;
  }

  // Failing to make the folder or to write the sheet is the picture call's
  // to find out.
  std::string work;
  if (Result<std::string> made = WorkFolder(job.StateDir, ev, start)) {
    work = *made;
  } else {
    work = path::Join(job.StateDir, kStripsFolder, kWorkFolder,
                      fmt::format("{}-{}-{}", FolderSafe(ev.plan), FolderSafe(ev.step), UnixNano(start)));
  }
  // Set before the picture call so that each later return passes through it. The error_code form
  // keeps a failed removal from throwing out of the guard.
  ScopeExit remove_work([&] {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  });
  const std::string sheet = path::Join(work, kSheetName);
  WriteSheet(sheet);

  runtimes::CodexRun pic = StripRun(PicturePrompt(Unquote(script)));
  pic.Sandbox = "workspace-write";
  // findPicture looks first in the folder named by this call's session id.
  pic.KeepSession = true;
  pic.Images = {sheet};
  pic.Dir = work;
  runtimes::CodexCall picture_call;
  {
    auto [picture_ctx, cancel] = WithTimeout(ctx, kPictureLimit);
    picture_call = job.Run(picture_ctx, pic);
    cancel();
  }
  // Taken before the error test, so a failed call's log line carries it too.
  const std::string session = picture_call.Result.SessionID;
  // No give-back past this point: the picture call may have drawn.
  if (!picture_call.Err) {
    w.fail(ev, drawFirstLine(picture_call.Err.error().text()), "the picture call, session " + session);
    return true;
  }
  Result<Raster> picture = findPicture(GeneratedFolder(job), session, work);
  if (!picture) {
    w.fail(ev, "no picture came back", picture.error().text());
    return true;
  }

  // One filled side is enough to use the job's band, its other side left empty.
  const Band band = job.Band.Left.empty() && job.Band.Right.empty() ? DefaultBand() : job.Band;
  Result<std::string> jpeg = EncodeJPEG(Stamp(*picture, band.Left, band.Right), kStripQuality);
  if (!jpeg) {
    w.fail(ev, "the strip could not be encoded: " + jpeg.error().text(), "");
    return true;
  }
  Result<KeptStrip> kept = keep(job.StateDir, ev.plan, job.St(), *jpeg);
  if (!kept) {
    w.fail(ev, "the strip could not be written: " + drawFirstLine(kept.error().text()), "");
    return true;
  }
  // Read after keep, so the seconds cover writing the file as well.
  const Time end = w.now();
  w.drawn(ev, Row{.plan = ev.plan,
                  .step = ev.step,
                  .k = kept->k,
                  .file = kept->file,
                  .seconds = SecondsBetween(start, end),
                  .session = session,
                  .at = end,
                  .account = in.codex ? in.codex->Account : std::string()});
  return true;
}

}  // namespace kesh::strips
