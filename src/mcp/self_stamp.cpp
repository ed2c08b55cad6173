/*
 * Remembers how the executable looked at start and compares the file on disk with it, so tool
 * texts can say that they come from an outdated build. TakeSelfStamp must run first: until a stamp
 * is set it is unknown and IsStaleBinary answers false. Each staleness question on a known stamp
 * stats the file afresh, and a noted reload failure is added to the texts while the file differs.
 */
#include "mcp/self_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "base/path.h"
#include "base/strings.h"

namespace kesh::mcp {

namespace {

SelfStamp& Stamp() {
  static SelfStamp s;
  return s;
}

struct Failure {
  std::mutex mu;
  std::string reason;  // guarded by mu
};
// Allocated once and not deleted, so the lock and the reason stay usable during static destruction
// at exit.
Failure& ReloadFailure() {
  static Failure* f = new Failure;
  return *f;
}

// Arguments in cmdline are separated by NUL bytes. An unreadable file gives an empty word, which
// sends SelfPath to /proc/self/exe.
std::string FirstCommandWord() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

std::string ProcSelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// A bare name is normally found through PATH, so the start folder says nothing about it. With
// start folder /srv, ./bin/kesh becomes /srv/bin/kesh.
std::string SelfPath(std::string_view argv0, std::string_view start_dir) {
  if (argv0.find('/') == std::string_view::npos) return ProcSelfExe();
  if (argv0.front() == '/') return std::string(argv0);
  while (HasPrefix(argv0, "./")) argv0.remove_prefix(2);
  std::string out(start_dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += argv0;
  return out;
}

SelfStamp StampOf(const std::string& path) {
  SelfStamp s;
  s.path = path;
  struct stat st{};
  // stat follows links, so pointing a link at another build changes the stamp too.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.known = true;
  return s;
}

void TakeSelfStamp() {
  Stamp() = StampOf(SelfPath(FirstCommandWord(), path::Getwd().value_or("")));
}

const SelfStamp& Self() { return Stamp(); }
void SetSelfStampForTests(SelfStamp s) { Stamp() = std::move(s); }

bool IsStaleBinary() {
  const SelfStamp& s = Stamp();
  if (!s.known) return false;
  const SelfStamp now = StampOf(s.path);
  if (!now.known) return false;
  // Any difference counts, not just a newer time, so going back to an older build is noticed as
  // well.
  return now.size != s.size || now.mtime != s.mtime;
}

std::string StaleBinaryPrefix() {
  if (!IsStaleBinary()) return "";
  return "(this tool is running an older Kesh than the one on disk and is reloading itself — "
         "`kesh …` in your shell uses the current one meanwhile)" +
         ReloadFailureSentence() + "\n";
}

std::string StaleBinaryNote() {
  if (!IsStaleBinary()) return "";
  return "\n\nNOTE: Kesh was updated after this session started, and this tool is still running "
         "the older build. It reloads itself within a few seconds — you need do nothing." +
         ReloadFailureSentence() +
         " Until then, anything that looks wrong here may already be fixed: run the same thing "
         "in your shell (`kesh …`), which uses the current binary.";
}

std::string ReloadFailureSentence() {
  Failure& f = ReloadFailure();
  std::lock_guard lock(f.mu);
  if (f.reason.empty()) return "";
  return " The automatic reload was tried and failed (" + f.reason +
         "), so this tool will keep running the older build until the session ends.";
}

void NoteReloadFailure(std::string reason) {
  Failure& f = ReloadFailure();
  std::lock_guard lock(f.mu);
  f.reason = std::move(reason);
}

}  // namespace kesh::mcp
