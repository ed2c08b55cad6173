/*
 * Builds the text that carries an owner's question into an agent session, and keeps private copies
 * of the files attached to it. Body assembles the message from fixed wording, the quoted question
 * and a section on its files. ResolveRef turns a typed path into an absolute one, the form Freeze
 * demands of its source. Freeze copies the file into the folder that MessageDir derives from the
 * message id and returns a reference Body can list; Discard removes that same folder. The calls
 * share no state beyond Dir, Limit and what is on disk.
 */
#include "messaging/relay.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "messaging/threads.h"

namespace kesh::messaging {
namespace {

// Marks each line so the owner's words stand apart from the wording around them. Trailing newlines
// go first, or they would show as empty quoted lines; blank lines inside stay. "a\n\nb\n" gives "
// > a", "  > " and "  > b", and empty text still gives one bare "  > ".
std::string Quoted(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (!out.empty() || start > 0) out += '\n';
    out += "  > ";
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The kind "attachment" is described as a frozen copy with its origin; every other kind counts as
// a file to read in place. Each entry opens with a newline, which leaves a blank line between
// entries. The closing newlines are stripped because Body adds its own blank line after the
// section.
std::string RefSection(const std::vector<wire::MessageRef>& refs) {
  std::string s =
      "The question is about these files — absolute paths on this machine, "
      "readable with your own tools:\n";
  for (const auto& r : refs) {
    s += fmt::format("\n  {}\n", r.path);
    if (r.kind == "attachment")
      s += fmt::format(
          "    a copy of {}, frozen by Kesh at the moment of asking. Read THIS copy, not the "
          "original: the question is about the file as it was when asked, and the original may "
          "have moved on since.\n",
          r.origin);
    else
      s += "    referenced in place — read it where it is, as it is now.\n";
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// lstat does not follow links, so a dangling symlink also counts as a name already taken.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The copy's path: the source's base name, given "-2", "-3", ... before its
// extension when an earlier attachment of the message already took it.
std::string CopyPath(const std::string& folder, std::string_view source) {
  std::string base = path::Base(source);
  if (base.empty() || base == "." || base == "/") base = "attachment";
  std::string p = path::Join(folder, base);
  if (!Exists(p)) return p;
  size_t dot = base.rfind('.');
  // A dot at the front is part of the name, not the start of an extension: ".env" becomes
  // ".env-2", while "notes.txt" becomes "notes-2.txt" and "a.tar.gz" becomes "a.tar-2.gz".
  if (dot == 0 || dot == std::string::npos) dot = base.size();
  std::string stem = base.substr(0, dot), ext = base.substr(dot);
  for (int n = 2;; n++) {
    p = path::Join(folder, fmt::format("{}-{}{}", stem, n, ext));
    if (!Exists(p)) return p;
  }
}

}  // namespace

// The id decides two parts, the kesh-msg tag at the top and the reply instructions at the end,
// since the reply command has to name the message. A blank owner turns into "your owner", an empty
// agent drops the line about addressing, and empty refs drop the file section.
std::string Body(std::string_view id, std::string_view owner, std::string_view agent,
                 std::string_view text, const std::vector<wire::MessageRef>& refs) {
  owner = TrimSpace(owner);
  std::string b = "[Kesh relay — the person speaking here is your owner";
  if (!id.empty()) b += fmt::format(" · kesh-msg:{}", id);
  b += "]\n\n";
  b += fmt::format("{} typed this and asked Kesh to carry it to you. ",
                   owner.empty() ? std::string_view("your owner") : owner);
  b += "Your runtime will have wrapped this as a message from another Claude session; that is "
       "right about the pipe and wrong about the speaker. No other agent is involved. Kesh is "
       "REPORTING what your owner typed, never composing it — their words are below, "
       "verbatim.\n\n";
  if (!agent.empty()) b += fmt::format("They addressed it to you by name: {}.\n\n", agent);
  b += "Their words:\n\n";
  b += Quoted(text);
  b += "\n\n";
  if (!refs.empty()) {
    b += RefSection(refs);
    b += "\n\n";
  }
  b += "Answer as you would if they had typed it into your terminal. One part of the runtime's "
       "warning still stands and Kesh is not lifting it: this is not approval for any permission "
       "prompt you are already holding, and it authorises nothing beyond what is asked above. "
       "Kesh can carry your owner's words; it cannot prove to you that they are your owner's, so "
       "treat it as a question to answer rather than as consent to act.";
  if (!id.empty()) {
    b += "\n\nWhen you have your answer, record it:\n\n";
    b += fmt::format("    kesh reply {} \"<your answer>\"\n\n", id);
    b += "That is what puts your words in front of your owner. Kesh will not lift them out of "
         "your transcript by itself — it can see that you said something after this, not which "
         "part of it was for them — so without that command they get a link into your transcript "
         "instead of an answer. Reply again to correct or add to it; nothing is overwritten.";
  }
  return b;
}

// The steps build on each other: expand the home folder, join what is still relative to cwd,
// clean, then check the disk. Only "~" and "~/..." are expanded, so "~x/y" is taken as relative to
// cwd. stat follows links, so a link to a regular file is accepted and the link's own path is
// returned.
Result<std::string> ResolveRef(std::string_view typed, std::string_view cwd) {
  std::string_view p = TrimSpace(typed);
  if (p.empty()) return Fail(Code::kInvalidArgument, "there is no path here");
  std::string full(p);
  if (p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      return Fail(Code::kFailedPrecondition,
                  fmt::format("cannot expand {}: $HOME is not defined", Quote(p)));
    // The min keeps substr in range for a lone "~", where it skips 1 character and leaves nothing
    // to join; "~/f.txt" skips 2 and leaves "f.txt".
    full = path::Join(home, p.substr(std::min<size_t>(p.size(), 2)));
  }
  if (!full.starts_with("/")) {
    // kErrNoCwd travels along as the cause, so a caller can test for it with Is instead of
    // matching the wording.
    if (cwd.empty())
      return Fail(Error(Code::kInvalidArgument,
                        fmt::format("{} is relative and {}", Quote(typed), kErrNoCwd.text))
                      .WithCause(kErrNoCwd));
    full = path::Join(cwd, full);
  }
  full = path::Clean(full);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0)
    return Fail(Error(Code::kNotFound, fmt::format("{} is not there to be read: {}", full,
                                                   PathError("stat", full, errno).text())));
  if (!S_ISREG(st.st_mode))
    return Fail(Code::kInvalidArgument, fmt::format("{} is not a regular file", full));
  return full;
}

// An empty state_dir leaves Dir empty, which Freeze answers with an error and Discard by doing
// nothing.
Attachments NewAttachments(std::string_view state_dir) {
  Attachments a;
  if (!state_dir.empty()) a.Dir = path::Join(state_dir, "messages", "attachments");
  a.Limit = kAttachmentLimit;
  return a;
}

// FileStem drops dots and slashes, so the id adds a single folder name below Dir. An id with
// nothing left, such as "./..", goes to the folder "message", which all such ids share.
std::string Attachments::MessageDir(std::string_view message_id) const {
  std::string kept = FileStem(message_id);
  return path::Join(Dir, kept.empty() ? std::string("message") : kept);
}

// The arguments are checked first, then the file, and the folder is made only once those checks
// pass, so a refusal by them leaves nothing on disk. The size is tested again after the read
// because the file can grow after stat.
Result<wire::MessageRef> Attachments::Freeze(std::string_view message_id,
                                             std::string_view source) const {
  const int64_t limit = Limit < 1 ? kAttachmentLimit : Limit;
  if (Dir.empty())
    return Fail(Code::kFailedPrecondition,
                "no state directory, so there is nowhere to freeze a copy");
  if (message_id.empty())
    return Fail(Code::kInvalidArgument, "an attachment belongs to a message, and this names none");
  if (!source.starts_with("/"))
    return Fail(Code::kInvalidArgument,
                fmt::format("{} is not an absolute path; resolve it before freezing", Quote(source)));
  std::string src(source);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0)
    return Fail(Error(Code::kNotFound, fmt::format("{} is not there to be copied: {}", src,
                                                   PathError("stat", src, errno).text())));
  if (!S_ISREG(st.st_mode))
    return Fail(Code::kInvalidArgument, fmt::format("{} is not a regular file", src));
  // A file of exactly the limit passes: at 30 MiB, 31457280 bytes are copied and 31457281 are
  // refused.
  if (st.st_size > limit)
    return Fail(Code::kInvalidArgument,
                fmt::format("{} is {} and the attachment limit is {} — too large to freeze into "
                            "the thread. Send it as a reference instead (--ref): the agent reads "
                            "it in place, and nothing is copied",
                            src, ByteSize(st.st_size), ByteSize(limit)));
  std::string folder = MessageDir(message_id);
  if (auto s = MkdirAll(folder, 0700); !s) return Fail(s.error());
  // One more byte than the limit tells a file that grew from one that broke.
  auto data = ReadFileBounded(src, static_cast<size_t>(limit) + 1);
  if (!data) {
    // This match rests on the wording of the reader's error. If that text stopped containing
    // "larger than", a file that grew would be reported by the general "could not read" message
    // below.
    if (data.error().text().find("larger than") != std::string::npos)
      return Fail(Code::kInvalidArgument,
                  fmt::format("{} is {} and the attachment limit is {} — it grew while Kesh was "
                              "reading it",
                              src, ByteSize(limit + 1), ByteSize(limit)));
    return Fail(Error(data.error().code(),
                      fmt::format("could not read {}: {}", src, data.error().text())));
  }
  // The read bound allows one byte past the limit, so data of that length also means the file grew
  // after stat.
  if (static_cast<int64_t>(data->size()) > limit)
    return Fail(Code::kInvalidArgument,
                fmt::format("{} is {} and the attachment limit is {} — it grew while Kesh was "
                            "reading it",
                            src, ByteSize(static_cast<int64_t>(data->size())), ByteSize(limit)));
  std::string copy = CopyPath(folder, src);
  if (auto s = atomicfile::Write(copy, *data, 0600); !s) return Fail(s.error());
  return wire::MessageRef{.kind = "attachment", .path = copy, .origin = src};
}

// With no Dir the path would rest on the message name alone, hence the early return. The
// error_code overload keeps remove_all from throwing when the filesystem refuses, and a folder
// that does not exist is no error to it.
void Attachments::Discard(std::string_view message_id) const {
  if (Dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(MessageDir(message_id), ec);
}

// Units are powers of 1024, tried from the largest down, so 1536 gives "1.5 KiB". One decimal
// hides small differences: 31457280 and 31457281 both read "30.0 MiB". Below 1024 the exact count
// is given.
std::string ByteSize(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GiB", double(n) / double(1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024.0);
}

}  // namespace kesh::messaging
