/*
 * Decodes a row's stored text, turns errors into the words that are kept, and tracks how many
 * GitHub calls are left. Both ways of charging, the header's call and listComments here, ask
 * sendNotStartedErr whether to refund, so a change to that test shifts the whole budget.
 */
#include "issuesync/send_context.h"

#include "base/json_record.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "issuesync/host.h"
#include "platform/team_machine.h"
#include "supervise/errors.h"

namespace kesh::issuesync {

KESH_JSON_RECORD(outboxPayload, KESH_F(Repository, "repository"), KESH_F(MarkerKey, "marker_key"),
                 KESH_F(Add, "add"), KESH_F(Remove, "remove"), KESH_F(Text, "text"), KESH_F(Outputs, "outputs"),
                 KESH_F(StateReason, "state_reason"), KESH_F(DuplicateOf, "duplicate_of"), KESH_F(Login, "login"),
                 KESH_F(CommentID, "comment_id"), KESH_F(Machine, "machine"), KESH_F(Name, "name"),
                 KESH_F(CommentOnly, "comment_only"));

Result<outboxPayload> decodeOutboxPayload(std::string_view text) {
  outboxPayload p;
  // Blank text is not valid JSON, so it must return before the decoder sees it.
  if (TrimSpace(text).empty()) return p;
  KESH_TRY(json::DecodeInto(text, p));
  return p;
}

Error makeSendError(std::string words, bool final) {
  auto d = std::make_shared<sendError>();
  // Copied, not moved: words is still needed for the Error's own text below.
  d->words = words;
  d->final = final;
  return Error(std::move(words)).WithDetail(std::move(d));
}

const sendError* asSendError(const Error& err) { return As<sendError>(err); }

bool sendNotStartedErr(const Context& ctx, const Error& err) {
  if (Is(err, supervise::kErrNotStarted) || Is(err, supervise::kErrOpen) || Is(err, supervise::kErrExecNotFound))
    return true;
  // A done context counts whatever err says, even an HTTP answer.
  return !ctx.Err();
}

std::string sendErrorWords(const Error* err) {
  if (err == nullptr) return "the send failed";
  if (const sendError* s = asSendError(*err)) return s->words;
  return outputs::SafeForgeError(err);
}

outputs::CommentList outboxSend::listComments(const Context& ctx, int64_t number) {
  outputs::CommentList l = outputs::ListComments()(ctx, issueKey, number);
  left -= l.pages;
  // At most one unit comes back, as the pages before the failing one did run: three pages with the
  // third not started cost 2. With zero pages nothing was charged, so a refund would raise the
  // budget.
  if (!l.status && l.pages > 0 && sendNotStartedErr(ctx, l.status.error())) ++left;
  return l;
}

std::string outboxSend::machineID() const { return e == nullptr ? "" : platform::MachineID(e->StateDir()); }

std::string outboxSend::machineName() const { return platform::MachineName(); }

outboxSend newOutboxSend(Host& e, work::IssueMirror& st, const work::MirrorRepo& repo, Time now, int64_t left,
                         std::map<std::string, std::string> checkouts, std::vector<std::string> keys) {
  // work and tell keep their empty defaults here; a caller that needs them sets them on the
  // result.
  outboxSend s;
  s.e = &e;
  s.st = &st;
  s.repo = repo;
  s.now = now;
  s.left = left;
  s.issueKey = repo.TargetKey;
  s.checkouts = std::move(checkouts);
  s.keys = std::move(keys);
  return s;
}

}  // namespace kesh::issuesync
