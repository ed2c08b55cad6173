/*
 * Runs one codex child from request to answer. A request passes the purpose, loosening and sandbox
 * checks in RunCodex before anything is created; then a temporary file is made for the last
 * message, the command line is built around its name, and SuperviseModel runs the child. The
 * answer is read from that file, while standard output is kept and, for a kept session, scanned
 * for its thread id. Failures come back in Err.
 */
#include "runtimes/codex.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "runtimes/failure.h"
#include "runtimes/model.h"
#include "supervise/errors.h"

namespace kesh::runtimes {

namespace {

constexpr size_t kMaxEventLine = 4 * 1024 * 1024;
constexpr std::string_view kComicStrip = "comic_strip";
// Far above any answer; only keeps a runaway child from filling memory.
constexpr size_t kLastMessageMax = size_t{1} << 30;

struct CodexEvent {
  std::string type;
  std::string thread_id;
};
KESH_JSON_RECORD(CodexEvent,
    KESH_F(type, "type"),
    KESH_F(thread_id, "thread_id"));

// The last-message file: made exclusively, 0600, in the system temp folder.
Result<std::string> MakeLastMessageFile() {
  std::string tmpl = path::Join(TempDir(), "kesh-codex-XXXXXX.txt");
  // mkstemps writes the chosen name over the X's in place; 4 is the length of ".txt", which must
  // stay behind them.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Fail(PathError("open", tmpl, errno));
  ::close(fd);
  return tmpl;
}

}  // namespace

std::string CodexThreadID(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // An oversized line ends the whole scan, so a thread id after it is not found.
    if (line.size() > kMaxEventLine) break;
    // Advance before any continue below, or a skipped line would be read again for ever. With no
    // newline left the rest becomes empty and the loop ends.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = TrimSpace(line);
    if (!line.starts_with('{')) continue;
    Result<CodexEvent> ev = json::Decode<CodexEvent>(line);
    if (ev && ev->type == "thread.started" && !ev->thread_id.empty()) return ev->thread_id;
  }
  return "";
}

CodexCall RunCodex(const Context& ctx, const Choice& c, const CodexRun& r) {
  if (Status st = CheckPurpose(r.Purpose); !st) return {{}, std::move(st)};
  // Naming a sandbox counts even when it is "read-only": other purposes must leave the field
  // empty.
  const bool loosened = !r.Sandbox.empty() || r.KeepSession || !r.Images.empty() || !r.Dir.empty();
  if (loosened && r.Purpose != kComicStrip) {
    return {{},
            Fail(WrapAll(Code::kInvalidArgument,
                         fmt::format("runtimes: a {} codex call keeps the read-only, ephemeral "
                                     "promise; only {} may set a sandbox, keep its session, "
                                     "attach pictures or name a folder",
                                     Quote(r.Purpose), Quote(kComicStrip)),
                         {Error(supervise::kErrNotStarted)}))};
  }
  const std::string sandbox = r.Sandbox.empty() ? "read-only" : r.Sandbox;
  if (sandbox != "read-only" && sandbox != "workspace-write") {
    return {{},
            Fail(WrapAll(Code::kInvalidArgument,
                         fmt::format("runtimes: a codex call runs in the {} or {} sandbox; {} is "
                                     "neither",
                                     Quote("read-only"), Quote("workspace-write"), Quote(sandbox)),
                         {Error(supervise::kErrNotStarted)}))};
  }
  Result<std::string> last = MakeLastMessageFile();
  if (!last) return {{}, Fail(last.error())};
  // Declared after last, so it runs before that string is destroyed, and on every return below.
  ScopeExit remove_last([&] { ::unlink(last->c_str()); });

  // A kept session trades --ephemeral for --json, whose event lines are what CodexThreadID reads.
  std::vector<std::string> argv = {c.Exe,
                                   "exec",
                                   "--sandbox",
                                   sandbox,
                                   "--skip-git-repo-check",
                                   r.KeepSession ? "--json" : "--ephemeral",
                                   "--color",
                                   "never",
                                   "-c",
                                   "mcp_servers={}",
                                   "--output-last-message",
                                   *last};
  if (!r.Dir.empty()) argv.insert(argv.end(), {"-C", r.Dir});
  for (const auto& img : r.Images) argv.insert(argv.end(), {"-i", img});
  argv.insert(argv.end(), r.Args.begin(), r.Args.end());
  argv.emplace_back("-");

  supervise::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdin_data = r.Stdin;
  cmd.dir = r.Dir.empty() ? ChildrenDir(r.Children) : r.Dir;
  cmd.env = ChildEnv(c);

  // The builder hands out a copy, so cmd stays whole if it is asked again.
  supervise::RunResult run =
      SuperviseModel(ctx, c, r.Purpose, [&cmd](const Context&) { return cmd; });
  CodexCall call;
  // Filled in before the status is looked at, so a failed call still carries its output and any
  // session id.
  call.Result.Stdout = std::move(run.output);
  if (r.KeepSession) call.Result.SessionID = CodexThreadID(call.Result.Stdout);
  if (!run.status) {
    // A refusal to start passes through unchanged; other failures gain the child's standard error
    // as one line. The dereference holds because ChildFailure returns none only when given no
    // error.
    if (Is(run.status.error(), supervise::kErrNotStarted)) {
      call.Err = std::move(run.status);
    } else {
      call.Err = Fail(*ChildFailure(run.status.error(), ""));
    }
    return call;
  }
  Result<std::string> text = ReadFileBounded(*last, kLastMessageMax);
  if (!text) {
    call.Err = Fail(text.error());
    return call;
  }
  call.Result.Text = std::move(*text);
  return call;
}

}  // namespace kesh::runtimes
