/*
 * Keeps small note files, named by a session's stem and a state suffix, in step with the latest
 * due set. handOver stores a set and wakes the thread begun by StartPlanNotes, which goes through
 * applyPlanNotes to writeNotes: notes gone from the set are removed, then new or changed ones are
 * put. noteSent_ remembers the signature of each note believed to be on disk, and only notes
 * recorded there are ever removed, so SweepReminders has to adopt leftovers before they can be
 * withdrawn. Hooks rename the same files meanwhile, which is why notes appear by link or rename
 * and never by writing in place.
 */
#include "engine/reminder_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "hooks/reminders.h"

namespace kesh::engine {

namespace {

constexpr size_t kNoteStemBytes = 128;
constexpr size_t kNoteReadBytes = 65536;

std::string rnPath(const std::string& dir, const std::string& stem, std::string_view state) {
  return dir + "/" + stem + "." + std::string(state);
}

// Contents that do not decode give the empty string, which is also the signature of an empty list.
// It differs from that of a list with notes, so such a file is rewritten when its stem is next
// due.
std::string rnETASig(std::string_view contents) {
  Result<std::vector<hooks::ETANote>> notes = json::Decode<std::vector<hooks::ETANote>>(contents);
  return notes ? etaNoteSig(*notes) : std::string();
}

// Said is left out, so a note compares equal before and after it was spoken, while a new Sig for
// the same run makes it unheard again.
std::string rnHeard(const hooks::ETANote& n) { return n.Run + "|" + n.Sig; }

// Undecodable or missing files hold no notes.
std::vector<hooks::ETANote> rnNotesIn(const etaNoteFiles& fs, const std::string& path) {
  std::optional<std::string> bytes = fs.read(path);
  if (!bytes) return {};
  Result<std::vector<hooks::ETANote>> notes = json::Decode<std::vector<hooks::ETANote>>(*bytes);
  return notes ? std::move(*notes) : std::vector<hooks::ETANote>{};
}

}  // namespace

// The plan and explore notes' contents.
struct rnRunNoteJSON {
  std::string run;
  std::string due_at;
};
KESH_JSON_RECORD(rnRunNoteJSON, KESH_F(run, "run"), KESH_F(due_at, "due_at"));

// The static gives each kind one address for the whole process, and noteKey compares kinds by that
// address. Without a sigOf, the sweep records an empty signature, which matches the empty sig of a
// due plan note, so an adopted note is not written again.
const noteKind& planNotes() {
  static const noteKind k{
      "plan", [](const std::string& s) { return hooks::PlanReminderDir(s); }, hooks::PlanNoteStates(),
      putRunNote, nullptr};
  return k;
}

const noteKind& etaNotes() {
  // The aside state is listed so that the sweep also adopts a stem left halfway through a write,
  // and remove clears it.
  static const noteKind k{"ETA",
                          [](const std::string& s) { return hooks::ETAReminderDir(s); },
                          {hooks::kNoteDue, hooks::kNoteSaid, hooks::kNoteAside},
                          putETANote,
                          rnETASig};
  return k;
}

const noteKind& exploreNotes() {
  static const noteKind k{
      "explore", [](const std::string& s) { return hooks::ExploreReminderDir(s); }, hooks::ExploreNoteStates(),
      putRunNote, nullptr};
  return k;
}

// Cuts to 128 bytes first and filters afterwards, so dropped characters are not made up for by
// later ones. "ab/../c" becomes "abc": with no slash or dot left, a stem cannot leave its folder
// or be confused with the state suffix.
std::string noteStem(std::string_view native_id) {
  std::string out;
  for (char c : native_id.substr(0, std::min(native_id.size(), kNoteStemBytes))) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out += c;
  }
  return out;
}

// ---- The folder ----

Status noteFolder::writeDue(const std::string& stem, std::string_view contents) const {
  // Begins at 1 because create itself tolerates a file in the first state. A file in a later state
  // means the note has already moved on, and a fresh due file would bring it up again.
  for (size_t i = 1; i < states.size(); ++i) {
    struct stat st;
    if (::lstat(rnPath(dir, stem, states[i]).c_str(), &st) == 0) return Ok();
  }
  return create(stem, states.empty() ? std::string_view("due") : states[0], contents);
}

Status noteFolder::create(const std::string& stem, std::string_view state, std::string_view contents) const {
  KESH_TRY(MkdirAll(dir, 0755));
  const std::string path = rnPath(dir, stem, state);
  // Written aside and linked into place, so a hook never reads a note that is
  // still empty; link keeps the create-once rule: a note already there stays.
  static std::atomic<unsigned> serial{0};
  // The process id and serial keep two writers from sharing a temporary file. The name ends in the
  // serial and not in a state, so sweep passes over one left by a crash.
  const std::string tmp =
      path + ".writing." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  const int werr = WriteAll(fd, contents);
  const int cerr = ::close(fd) == 0 ? 0 : errno;
  // Links only after a complete write and a good close. The three error codes are saved before the
  // unlink, which can change errno and which runs whether or not the steps before it worked.
  const int lerr = werr == 0 && cerr == 0 && ::link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
  ::unlink(tmp.c_str());
  if (werr != 0) return Fail(PathError("write", tmp, werr));
  if (cerr != 0) return Fail(PathError("close", tmp, cerr));
  if (lerr != 0 && lerr != EEXIST) return Fail(PathError("link", path, lerr));
  return Ok();
}

// After an error the states already deleted stay deleted. Calling again is harmless, since those
// now count as missing, and writeNotes relies on this to retry.
Status noteFolder::remove(const std::string& stem) const {
  for (std::string_view state : states) {
    const std::string path = rnPath(dir, stem, state);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  }
  return Ok();
}

void noteFolder::sweep(const std::function<void(const std::string& stem, const std::string& path)>& visit) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // All names are read before the first visit, so a visitor may change the folder. Sorting also
  // settles which path is passed for a stem with several files: with a1.due and a1.said, only
  // a1.due is visited.
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    for (std::string_view state : states) {
      const std::string suffix = "." + std::string(state);
      // A file named just ".due" would give an empty stem and is skipped.
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      std::string stem = name.substr(0, name.size() - suffix.size());
      if (seen.insert(stem).second) visit(stem, path);
      break;
    }
  }
}

// due_at is the time of this call, but a note already on disk keeps its first one because writeDue
// leaves it untouched.
Status putRunNote(const std::string& dir, const std::string& stem, const note& n, Time now) {
  const noteFolder f{dir, hooks::PlanNoteStates()};
  KESH_ASSIGN_OR_RETURN(std::string body, json::Encode(rnRunNoteJSON{n.run, FormatRFC3339(now)}));
  return f.writeDue(stem, body);
}

// Sorting makes the order of the build irrelevant: runs b and a with Sigs 2 and 1 give "a|1", a
// line break, "b|2" either way round.
std::string etaNoteSig(const std::vector<hooks::ETANote>& notes) {
  std::vector<std::string> lines;
  lines.reserve(notes.size());
  for (const hooks::ETANote& n : notes) lines.push_back(rnHeard(n));
  std::sort(lines.begin(), lines.end());
  return Join(lines, "\n");
}

const etaNoteFiles& realETANoteFiles() {
  static const etaNoteFiles fs{
      .mkdir = [](const std::string& dir) { return MkdirAll(dir, 0755); },
      .rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; },
      .read = [](const std::string& path) -> std::optional<std::string> {
        Result<std::string> text = ReadFileBoundedNoFollow(path, kNoteReadBytes);
        if (!text) return std::nullopt;
        return std::move(*text);
      },
      .write = [](const std::string& path, std::string_view bytes) -> Status {
        // Truncates where noteFolder::create insists on a new file, so a temporary left by an
        // interrupted write is simply overwritten.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return Fail(PathError("open", path, errno));
        const int werr = WriteAll(fd, bytes);
        const int cerr = ::close(fd) == 0 ? 0 : errno;
        if (werr != 0) return Fail(PathError("write", path, werr));
        if (cerr != 0) return Fail(PathError("close", path, cerr));
        return Ok();
      },
      .remove = [](const std::string& path) -> Status {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
        return Ok();
      },
      .place = [](const std::string& from, const std::string& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
        return Ok();
      },
  };
  return fs;
}

Status putETANoteWith(const etaNoteFiles& fs, const std::string& dir, const std::string& stem, const note& n) {
  KESH_TRY(fs.mkdir(dir));
  const std::string due = rnPath(dir, stem, hooks::kNoteDue), said = rnPath(dir, stem, hooks::kNoteSaid),
                    aside = rnPath(dir, stem, hooks::kNoteAside), tmp = rnPath(dir, stem, hooks::kNoteTmp);
  // Whichever side renames the live file first owns it: the hook (which
  // moves .due to .said once it spoke) or this writer (which moves it
  // aside before reading). An aside left by an unfinished write counts.
  std::set<std::string> heard;
  // Read before the renames below, which would replace this file.
  for (const hooks::ETANote& e : rnNotesIn(fs, aside)) heard.insert(rnHeard(e));
  if (fs.rename(due, aside)) {
    // A due file can mix spoken and unspoken notes, so only those marked Said count. In a said
    // file each note counts.
    for (const hooks::ETANote& e : rnNotesIn(fs, aside))
      if (e.Said) heard.insert(rnHeard(e));
  } else if (fs.rename(said, aside)) {
    for (const hooks::ETANote& e : rnNotesIn(fs, aside)) heard.insert(rnHeard(e));
  }
  // When the due file was the one moved, a said file may still lie beside it and has not been read
  // yet. When the said file was moved, this normally finds nothing.
  for (const hooks::ETANote& e : rnNotesIn(fs, said)) heard.insert(rnHeard(e));

  std::vector<hooks::ETANote> notes = n.etas;
  std::stable_sort(notes.begin(), notes.end(),
                   [](const hooks::ETANote& a, const hooks::ETANote& b) { return a.Run < b.Run; });
  // If heard holds r1|5 and the new list is r1|5 and r2|7, r1 is marked Said, r2 is not, and both
  // go to the due file. An empty list leaves this true and goes to the said file.
  bool all_said = true;
  for (hooks::ETANote& e : notes) {
    e.Said = heard.contains(rnHeard(e));
    all_said = all_said && e.Said;
  }
  KESH_ASSIGN_OR_RETURN(std::string bytes, json::Encode(notes));
  const std::string& target = all_said ? said : due;
  const auto failed = [&](Error err) -> Status {
    (void)fs.remove(tmp);
    return Fail(std::move(err));
  };
  if (Status w = fs.write(tmp, bytes); !w) return failed(w.error());
  // The old said file goes before the due file is placed, so the two do not stand side by side.
  // When the target is the said file, the rename replaces it in one step.
  if (!all_said) {
    if (Status r = fs.remove(said); !r) return failed(r.error());
  }
  if (Status p = fs.place(tmp, target); !p) return failed(p.error());
  // Removed last: until the new file is in place, the aside file is what carries the heard notes
  // over to the next attempt.
  return fs.remove(aside);
}

Status putETANote(const std::string& dir, const std::string& stem, const note& n, Time) {
  return putETANoteWith(realETANoteFiles(), dir, stem, n);
}

// ---- The writer ----

reminderNotes::reminderNotes(std::string state_dir, std::function<Time()> now,
                             std::function<void(std::string_view)> logf)
    : state_dir_(std::move(state_dir)), now_(std::move(now)), logf_(std::move(logf)) {}

// The writer applies any pending set once more before it ends. The thread is not joinable if it
// was never started or the stop function has already joined it.
reminderNotes::~reminderNotes() {
  {
    kesh::MutexLock lock(wake_mu_);
    stop_ = true;
  }
  wake_cv_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

// The set is stored before the wake flag is raised, so a woken writer finds it. Three quick
// hand-overs may lead to a single write of the third set, with handed and then applied both at 3.
void reminderNotes::handOver(noteDueSet due) {
  {
    kesh::MutexLock lock(planHand.mu);
    planHand.pending = std::move(due);
    ++planHand.handed;
  }
  {
    kesh::MutexLock lock(wake_mu_);
    planWake_ = true;
  }
  wake_cv_.NotifyOne();
}

void reminderNotes::applyPlanNotes() {
  std::optional<noteDueSet> due;
  int64_t n = 0;
  {
    kesh::MutexLock lock(planHand.mu);
    due = std::move(planHand.pending);
    // A moved-from optional still holds a value. Without the reset, the next wake would take an
    // emptied set as due and remove the notes on disk.
    planHand.pending.reset();
    n = planHand.handed;
  }
  // Written with planHand.mu released, so a build handing over its set does not wait for the disk.
  if (due) writeNotes(*due);
  kesh::MutexLock lock(planHand.mu);
  // Advances even if some notes failed or nothing was pending: it tells waiters that the set was
  // dealt with, not that each file was written. The max keeps overlapping calls from moving it
  // back.
  planHand.applied = std::max(planHand.applied, n);
  if (planHand.cond != nullptr) planHand.cond->NotifyAll();
}

void reminderNotes::writeNotes(const noteDueSet& due) {
  if (state_dir_.empty()) return;
  kesh::MutexLock lock(planNoteMu_);
  auto say = [&](const noteKey& k, const Error& err) {
    if (logf_) logf_("kesh: " + std::string(k.kind->label) + " reminder note for " + k.stem + ": " + err.text() + "\n");
  };
  for (auto it = noteSent_.begin(); it != noteSent_.end();) {
    if (due.contains(it->first)) {
      ++it;
      continue;
    }
    const noteFolder f{it->first.kind->dir(state_dir_), it->first.kind->states};
    if (Status s = f.remove(it->first.stem); !s) {
      say(it->first, s.error());  // kept: tried again at the next hand-over
      ++it;
      continue;
    }
    it = noteSent_.erase(it);
  }
  for (const auto& [key, n] : due) {
    auto sent = noteSent_.find(key);
    // Plan and explore notes have an empty signature, so they are written once and then left alone
    // for as long as their key stays due.
    if (sent != noteSent_.end() && sent->second == n.sig) continue;
    if (Status s = key.kind->put(key.kind->dir(state_dir_), key.stem, n, now_ ? now_() : Now()); !s) {
      say(key, s.error());
      continue;
    }
    // Recorded only after a successful put, so a failed note is tried again at the next hand-over.
    noteSent_[key] = n.sig;
  }
}

int reminderNotes::SweepReminders() {
  if (state_dir_.empty()) return 0;
  kesh::MutexLock lock(planNoteMu_);
  int found = 0;
  for (const noteKind* kind : {&planNotes(), &etaNotes(), &exploreNotes()}) {
    const noteFolder f{kind->dir(state_dir_), kind->states};
    f.sweep([&](const std::string& stem, const std::string& path) {
      planNoteMu_.AssertHeld();  // the sweep calls back before it returns
      const noteKey key{kind, stem};
      // A key already recorded keeps its signature, whatever the file now says.
      if (noteSent_.contains(key)) return;
      std::string sig;
      if (kind->sigOf) {
        if (Result<std::string> text = ReadFileBoundedNoFollow(path, kNoteReadBytes)) sig = kind->sigOf(*text);
      }
      noteSent_[key] = sig;
      ++found;
    });
  }
  return found;
}

// Takes the lock writeNotes holds during its file work, so this can wait for the disk.
bool reminderNotes::sent(const noteKey& key) {
  kesh::MutexLock lock(planNoteMu_);
  return noteSent_.contains(key);
}

std::function<void()> reminderNotes::StartPlanNotes() {
  // To be called once per object: assigning to a std::thread that is still joinable terminates the
  // program.
  writer_ = std::thread([this] {
    try {
      for (;;) {
        bool stopping = false;
        {
          kesh::MutexLock lock(wake_mu_);
          while (!planWake_ && !stop_) wake_cv_.Wait(wake_mu_);
          planWake_ = false;
          stopping = stop_;
        }
        // Runs before the stop check, so a set handed over just before stopping is still written.
        applyPlanNotes();
        if (stopping) return;
      }
    } catch (const std::exception& e) {
      // An exception leaving the thread's function would terminate the process; here it is logged
      // and the writer ends.
      if (logf_) logf_(std::string("kesh: reminder notes: ") + e.what() + "\n");
    }
  });
  // Copies of the returned function share this flag. A second caller arriving during the first
  // stop waits until the join is done. The function uses this object, so it must not be called
  // after the object is destroyed.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      {
        kesh::MutexLock lock(wake_mu_);
        stop_ = true;
      }
      wake_cv_.NotifyAll();
      if (writer_.joinable()) writer_.join();
    });
  };
}

}  // namespace kesh::engine
