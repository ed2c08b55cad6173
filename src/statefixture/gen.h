#pragma once
// The generator's state for one Generate call and its steps, each in a
// file of its own. Internal to the component; used from the calling thread
// only (the transcripts and index steps start their own workers).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "registry/store.h"
#include "statefixture/generate.h"
#include "statefixture/rand.h"

namespace kesh::statefixture::internal {

struct Repo {
  std::string name;
  std::string dir;    // Repos/name
  std::string id;     // as the resolver places the checkout
  std::string scope;  // the agents' scope
  std::string key;    // the id as compared
  std::vector<std::string> agents;
};

struct TFile {
  std::string path;
  std::string thread;  // a sidechain's agent id; empty for a main file
  std::string brief;
  int64_t lines = 0;   // usage records
};

struct Sess {
  std::string native;
  std::string id;  // set by the registry step
  std::string runtime;
  size_t repo = 0;
  std::string agent;  // empty when unbound
  Time start{};
  Time end{};
  bool live = false;
  bool waiting = false;
  bool mcp = false;
  std::string cwd;
  std::string brief;
  std::string goal;
  std::string model;
  std::vector<TFile> files;
  std::string question;
};

struct FileRef {
  size_t sess = 0;
  size_t file = 0;
};

struct WorkCounts {
  int64_t tasks = 0;
  int64_t attempts = 0;
  int64_t questions = 0;
  std::map<std::string, int64_t> states;
};

inline constexpr std::string_view kClaudeRuntime = "claude_code";
inline constexpr std::string_view kCodexRuntime = "codex";

struct Gen {
  Gen(const Shape& shape, Time now, Layout layout, const GenerateOptions& options)
      : s(shape), now(now), r(static_cast<uint64_t>(shape.Seed)), l(std::move(layout)),
        opts(options) {}

  const Shape& s;
  Time now;
  Rand r;
  Layout l;
  const GenerateOptions& opts;
  std::unique_ptr<registry::Registry> reg;
  std::vector<Repo> repos;
  std::vector<Sess> ses;
  std::vector<FileRef> files;
  std::vector<size_t> live, claude, mcp;  // positions in ses
  WorkCounts wc;

  // The steps, in the driver's order.
  Status Folders();
  Status Repositories();
  Status PlanSessions();
  Status Transcripts();
  Status Index();
  Status Registry();
  Status Scratchpad();
  Status Outputs();
  Status Work();
  Status PlainFiles();

  // Text of the shape's range for a kind.
  std::string Txt(std::string_view kind, bool sentence);
  // An ended session's length.
  Duration Span();
  // Where an ended session of length d starts after the span's beginning.
  Duration Within(Duration d);
  // A waiting question: question text and "?".
  std::string Question();
  Duration SpanLength() const;
  int Workers() const;
  const TFile& File(const FileRef& f) const { return ses[f.sess].files[f.file]; }
};

// Makes dir and its parents with mode 0755 (whatever the mask).
Status MakeDirs(const std::string& dir);
// Makes the file's folder and writes text with mode 0644.
Status WriteFile(const std::string& path, std::string_view text);
// Runs git with args in dir under the fixture's git environment.
Status GitIn(const std::string& dir, const std::vector<std::string>& args);
// The Claude Code project folder of a working folder.
std::string ProjectFolder(const Layout& l, const std::string& cwd);

}  // namespace kesh::statefixture::internal
