/*
 * Writes a /bin/sh script that plays gh, and reads back what it logged. The two sides share
 * nothing but files in one folder: Answer numbers its answers from 1, the script draws a call
 * number from the file n, logs under calls/ with that number, and replies from the answer of the
 * same number or else from answer.last. GHTestEnv surrounds this with a PATH and resolver state
 * that keep a real gh out of reach.
 */
#include "forge/testing/fake_gh.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "forge/gh_pr.h"
#include "forge/gh_resolve.h"
#include "forge/gh_run.h"

namespace kesh::outputs::ghfake {

namespace {

// The names are pasted into the script as shell variable names, so an entry must be a plain
// identifier.
constexpr const char* kGHVars[] = {"GH_PROMPT_DISABLED", "NO_COLOR", "LC_ALL", "GH_NO_UPDATE_NOTIFIER", "PWD"};

// A file that does not exist reads as empty; Probes depends on this before the first probe.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

// All four files are written even when empty, which clears what an earlier answer left under the
// same stem. An empty .sleep means no pause, since the script tests it with -s, and hang wins over
// sleep_seconds. The script takes the .exit file as the sign that a numbered answer exists.
void WriteAnswer(const std::string& stem, const FakeAnswer& a) {
  Put(stem + ".out", a.out);
  Put(stem + ".err", a.err);
  Put(stem + ".exit", std::to_string(a.exit) + "\n");
  Put(stem + ".sleep", a.hang                ? std::string("infinity\n")
                       : a.sleep_seconds > 0 ? std::to_string(a.sleep_seconds) + "\n"
                                             : std::string());
}

}  // namespace

void WriteExecutable(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Put(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// dir_ is declared before path_, so it is already set when path_ is built from it. The parameter
// has been moved from and must not be used in the body.
FakeGH::FakeGH(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/gh") {
  std::filesystem::create_directories(dir_ + "/calls");
  std::string env_lines;
  // ${NAME+x} tells a variable set to nothing from an unset one, so an empty NO_COLOR is logged as
  // "NO_COLOR=" and a missing one not at all.
  for (const char* v : kGHVars)
    env_lines += std::string("if [ -n \"${") + v + "+x}\" ]; then printf '%s=%s\\n' " + v + " \"$" + v +
                 "\" >> \"$D/calls/$n.env\"; fi\n";
  // Only builtins and absolute paths: PATH holds nothing but fake folders.
  const std::string script = "#!/bin/sh\n"
                             "D=" + Quoted(dir_) + "\n"
                             "answer() {\n"
                             "  if [ -s \"$1.sleep\" ]; then /bin/sleep \"$(/bin/cat \"$1.sleep\")\"; fi\n"
                             "  [ -f \"$1.out\" ] && /bin/cat \"$1.out\"\n"
                             "  [ -f \"$1.err\" ] && /bin/cat \"$1.err\" >&2\n"
                             "  code=0; [ -f \"$1.exit\" ] && read code < \"$1.exit\"\n"
                             "  exit \"$code\"\n"
                             "}\n"
                             "if [ \"$#\" -eq 1 ] && [ \"$1\" = --version ]; then\n"
                             "  echo probe >> \"$D/probes\"\n"
                             "  answer \"$D/version\"\n"
                             "fi\n"
                             "while ! /bin/mkdir \"$D/lock\" 2>/dev/null; do :; done\n"
                             "n=0; [ -f \"$D/n\" ] && read n < \"$D/n\"; n=$((n+1)); echo \"$n\" > \"$D/n\"\n"
                             "/bin/rmdir \"$D/lock\"\n"
                             "printf '%s\\0' \"$@\" > \"$D/calls/$n.argv\"\n"
                             "pwd > \"$D/calls/$n.cwd\"\n"
                             ": > \"$D/calls/$n.env\"\n"
                             + env_lines +
                             "a=\"$D/answer.$n\"; [ -f \"$a.exit\" ] || a=\"$D/answer.last\"\n"
                             "answer \"$a\"\n";
  // In the script, mkdir serves as the lock because it either creates the folder or fails, so
  // parallel calls draw different numbers. A --version probe exits before that point and uses up
  // no number. Arguments are logged with a NUL after each, which keeps spaces and newlines inside
  // them intact.
  WriteExecutable(path_, script);
  Version({.out = "gh version 2.0.0\n"});
}

// Answers are matched by call number. After one answer and two calls, a second Answer becomes
// number 2, and call 3 gets it through answer.last.
void FakeGH::Answer(const FakeAnswer& a) {
  ++queued_;
  WriteAnswer(dir_ + "/answer." + std::to_string(queued_), a);
  WriteAnswer(dir_ + "/answer.last", a);
}

void FakeGH::Version(const FakeAnswer& a) { WriteAnswer(dir_ + "/version", a); }

// Stops at the first number without an .argv file. The script writes .cwd and .env after .argv, so
// read this once the calls have ended.
std::vector<FakeCall> FakeGH::Calls() const {
  std::vector<FakeCall> out;
  for (int n = 1;; ++n) {
    const std::string stem = dir_ + "/calls/" + std::to_string(n);
    if (!std::filesystem::exists(stem + ".argv")) break;
    FakeCall c;
    const std::string raw = Slurp(stem + ".argv");
    std::string cur;
    for (char ch : raw) {
      if (ch == '\0') {
        c.argv.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    c.cwd = std::string(TrimSpace(Slurp(stem + ".cwd")));
    for (const std::string& line : Split(Slurp(stem + ".env"), "\n"))
      if (!line.empty()) c.env.push_back(line);
    out.push_back(std::move(c));
  }
  return out;
}

int FakeGH::Probes() const { return static_cast<int>(Count(Slurp(dir_ + "/probes"), "probe")); }

// tmp is declared before env_, so it can be used here, and on destruction the environment is put
// back before tmp goes.
GHTestEnv::GHTestEnv() {
  ResetGHResolverForTests();
  ResetLastGHForTests();
  ResetAskPRForTests();
  env_.Set("KESH_LIVE_GH", "1");
  env_.Set("PATH", tmp.Sub("nothing-here"));
  GHFallbackDirs() = [] { return std::vector<std::string>{}; };
}

// Runs while the test's PATH is still set, and clears what was resolved under it so the next test
// starts afresh.
GHTestEnv::~GHTestEnv() {
  ResetGHResolverForTests();
  ResetLastGHForTests();
  ResetAskPRForTests();
}

void GHTestEnv::SetPath(const std::vector<std::string>& dirs) { env_.Set("PATH", Join(dirs, ":")); }

std::string GHTestEnv::Folder(const std::string& name) const {
  const std::string p = tmp.Sub(name);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace kesh::outputs::ghfake
