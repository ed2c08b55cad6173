/*
 * Picks the folder a runtime child runs in and builds the environment it gets. Folder choices fall
 * back step by step, from the configured folder to the temp folder, so a caller gets a path even
 * when a folder can't be made. There are two environments: ChildEnv starts from everything the
 * process has and overrides it, while IsolatedChildEnv starts from nothing and adds only listed
 * names.
 */
#include "runtimes/children.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/os/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

extern char** environ;

namespace kesh::runtimes {

std::string TempDir() { return GetenvOr("TMPDIR", "/tmp"); }

std::string Children::dir() {
  if (Dir.empty()) return TempDir();
  // Held over the making of the folder as well as warned_, so callers that fail at the same time
  // log one line between them.
  std::lock_guard<std::mutex> lock(mu_);
  Status st = MkdirAll(Dir, 0700);
  if (st) return Dir;
  // Only the log line is held back. The folder is tried again on the next call, so one that can be
  // made later is then used.
  if (warned_ != Dir) {
    warned_ = Dir;
    Log(fmt::format("runtimes: the children folder {} could not be made ({}); children run in "
                    "the system temp folder instead",
                    Dir, st.error().text()));
  }
  return TempDir();
}

std::string Children::isolatedDir() {
  // dir() takes mu_ itself when Dir is set, and a std::mutex can't be locked twice by one thread,
  // so this method must not hold it here.
  const std::string base = dir();
  const std::string iso = path::Join(base, "isolated");
  // Private, not merely present: a folder someone else made could hold the
  // settings an isolated child must never see.
  Status st = MkdirPrivate(iso);
  if (st) return iso;
  Log(fmt::format("runtimes: the isolated folder {} could not be made ({})", iso,
                  st.error().text()));
  return base;
}

void Children::report(const std::string& session, const Spend& spend) const {
  // Calling an empty std::function throws, hence the first test.
  if (Spent && !spend.empty()) Spent(session, spend);
}

std::string ChildrenDir(Children* children) {
  return children != nullptr ? children->dir() : TempDir();
}

std::string IsolatedDir(Children* children) {
  if (children != nullptr) return children->isolatedDir();
  Children none;
  return none.isolatedDir();
}

const std::vector<std::string>& IsolatedEnvAllow() {
  static const std::vector<std::string> kAllow = {
      "PATH",          "HOME", "USER", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
      "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_SECURESTORAGE_CONFIG_DIR", "CLAUDE_CONFIG_DIR"};
  return kAllow;
}

const std::vector<std::string>& IsolatedEnvSet() {
  static const std::vector<std::string> kSet = {"CLAUDE_CODE_DISABLE_AUTO_MEMORY=1",
                                                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                                "KESH_SPAWNED_BY=daemon"};
  return kSet;
}

namespace {

// Keeps each variable's first place and its last value.
void Put(std::vector<std::string>& out, std::map<std::string, size_t>& at, std::string line) {
  // With A=1, B=2, A=3 the result is A=3, B=2: the index in at points to the line to replace.
  const std::string key(Cut(line, "=").before);
  auto it = at.find(key);
  if (it != at.end()) {
    out[it->second] = std::move(line);
    return;
  }
  at.emplace(key, out.size());
  out.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> ChildEnv(const Choice& c) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) Put(out, at, *e);
  for (const auto& line : c.Env) Put(out, at, line);
  Put(out, at, "KESH_SPAWNED_BY=daemon");
  return out;
}

std::vector<std::string> IsolatedChildEnv(const Choice& c) {
  std::vector<std::string> out;
  for (const auto& key : IsolatedEnvAllow()) {
    std::optional<std::string> v = Getenv(key);
    // No early exit, so the last matching line of the Choice wins. A variable set to nothing is
    // still passed on as "KEY=", and one found in neither place is left out.
    for (const auto& line : c.Env) {
      auto [k, value, found] = Cut(line, "=");
      if (found && k == key) v = std::string(value);
    }
    if (v) out.push_back(key + "=" + *v);
  }
  // None of these names is on the allow-list, so appending can't create a duplicate.
  for (const auto& line : IsolatedEnvSet()) out.push_back(line);
  return out;
}

}  // namespace kesh::runtimes
