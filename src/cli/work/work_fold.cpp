/*
 * Turns the words of `kesh work fold` into a request and carries it out against the work store.
 * Parsing only reads its arguments and reports trouble in refusal, so a caller looks there before
 * running the request. The run opens the store, folds, pokes the configured socket, prints the
 * result and then tells the sessions concerned. Only a failure to open or to fold gives status 1.
 */
#include "cli/work/work_fold.h"

#include "base/context.h"
#include "base/strings.h"
#include "config/config.h"
#include "cli/common/termout.h"
#include "poke/poke.h"
#include "work/store.h"
#include "workbridge/door.h"
#include "worktool/related.h"
#include "worktool/tell_answers.h"
#include "worktool/texts.h"

namespace kesh::cli {
namespace {

constexpr std::string_view kUsage = "kesh work fold <id> [<id>…] --into <id> [--instruction \"your words\"]";
// One deadline covers the fold and both notices after it, since they share the same context.
constexpr Duration kFoldBound = 10 * kSecond;

}  // namespace

workFoldArgs parseWorkFoldArgs(const std::vector<std::string>& args) {
  workFoldArgs out;
  out.req.Via = "cli";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--into" || a == "--instruction") {
      // A value flag as the last word is refused. Otherwise the next word is taken whatever it
      // looks like, so an instruction may begin with a dash.
      if (i + 1 == args.size()) {
        out.refusal = a + " needs a value. " + std::string(kUsage);
        return out;
      }
      (a == "--into" ? out.req.Into : out.req.Instruction) = args[++i];
    } else if (a.starts_with("--into=")) {
      out.req.Into = a.substr(7);
    } else if (a.starts_with("--instruction=")) {
      out.req.Instruction = a.substr(14);
    } else if (a.starts_with("-")) {
      out.refusal = "`" + a + "` is not a `kesh work fold` flag. " + std::string(kUsage);
      // A lone "-" is refused too, but names no flag, so unknownFlag stays empty.
      if (a != "-") out.unknownFlag = a;
      return out;
    } else {
      out.req.Tasks.push_back(a);
    }
  }
  if (out.req.Tasks.empty() || TrimSpace(out.req.Into).empty())
    out.refusal = "name the tasks to fold and the task they are folded into. " + std::string(kUsage);
  return out;
}

int runWorkFold(const work::FoldReq& req, std::FILE* out, std::FILE* err) {
  const config::Config cfg = config::Load();
  Result<work::SQLite*> store = workbridge::OpenWorkStore(cfg);
  if (!store) {
    Put(err, "kesh work fold: " + worktool::workErrorText(store.error()) + "\n");
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFoldBound);
  Result<work::Folded> folded = (*store)->Fold(ctx, req);
  if (!folded) {
    Put(err, "kesh work fold: " + worktool::workErrorText(folded.error()) + "\n");
    return 1;
  }
  // Reached only once the fold has succeeded. From here on the status is 0, whatever the notices
  // return.
  poke::Poke(cfg.Socket);
  Put(out, folded->Sentence + "\n");
  if (std::string told = worktool::notifyFoldHolder(ctx, cfg, **store, *folded, ""); !told.empty())
    Put(out, told + "\n");
  if (std::string told = worktool::tellAnswers(ctx, cfg, **store, folded->Answered, ""); !told.empty())
    Put(out, told + "\n");
  return 0;
}

}  // namespace kesh::cli
