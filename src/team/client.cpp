#include "team/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json_stream.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "http/client.h"
#include "platform/words.h"
#include "team/gate.h"
#include "team/identity.h"
#include "team/intake.h"
#include "team/words.h"

namespace kesh::team {
namespace {

constexpr size_t kSentenceBytes = 8192;
constexpr uint64_t kMaxReplyBytes = 32u << 20;
// A write's attempts in all, and the longest wait on a busy service's
// Retry-After between two of them.
constexpr int kWriteAttempts = 3;
constexpr Duration kMaxRetryWait = 2 * kSecond;
// How long a write whose key the service says is still in flight is asked
// again for, when its context gives no deadline: past the longest a service
// holds a key for one call (its call deadline and a margin).
constexpr Duration kInFlightBudget = 60 * kSecond;
// The first wait before asking again about a write in flight, doubled up
// to kMaxRetryWait, unless the service says how long.
constexpr Duration kInFlightFirstWait = 200 * kMillisecond;

struct CreateRequest {
  std::string name;
  std::vector<std::string> repos;
};
KESH_JSON_RECORD(CreateRequest, KESH_F(name, "name"), KESH_F(repos, "repos"));

struct CheckinRequest {
  Summary summary;
  std::string cursor;  // never set by this machine
};
KESH_JSON_RECORD(CheckinRequest, KESH_F(summary, "summary"),
                 KESH_F(cursor, "cursor", json::kOmitEmpty));

struct candidatesReply {
  std::vector<Candidate> repos;
  std::string sentence;
  Time checked_at;
};
KESH_JSON_RECORD(candidatesReply, KESH_F(repos, "repos"), KESH_F(sentence, "sentence"),
                 KESH_F(checked_at, "checked_at", json::kTimeNano));

struct repoRequest {
  std::string remote;
};
KESH_JSON_RECORD(repoRequest, KESH_F(remote, "remote"));

struct InviteRequest {
  std::string team;
  std::string github_login;
  std::string email;
};
KESH_JSON_RECORD(InviteRequest, KESH_F(team, "team"), KESH_F(github_login, "github_login"),
                 KESH_F(email, "email", json::kOmitEmpty));

struct joinRequest {
  std::string code;
};
KESH_JSON_RECORD(joinRequest, KESH_F(code, "code"));

struct teamRequest {
  std::string team;
};
KESH_JSON_RECORD(teamRequest, KESH_F(team, "team"));

struct renameRequest {
  std::string name;
};
KESH_JSON_RECORD(renameRequest, KESH_F(name, "name"));

struct errorBody {
  std::string error;
};
KESH_JSON_RECORD(errorBody, KESH_F(error, "error"));

Error unreachable(const std::string& op, const Error& cause) {
  return WrapAll(kErrUnreachable.code, op + ": " + cause.text(), {Error(kErrUnreachable), cause});
}

// A write whose answer never came: it may have been made, and where to see.
Error maybeWritten(const std::string& op, const Error& cause) {
  return WrapAll(kErrUnreachable.code,
                 fmt::format("{}: no answer came that says whether this write was made ({}), so it may have been. "
                             "`kesh team` shows what the team service holds now.",
                             op, cause.text()),
                 {Error(kErrUnreachable), Error(kErrMaybeWritten), cause});
}

// A failure that shows the request never left: nobody listened.
bool neverSent(const Error& err) { return err.text().find("connection refused") != std::string::npos; }

// The service's word that a request under this key is running still:
// 409 with Retry-After (or, from a service before that header, the
// sentence).
bool inFlight(const http::ClientReply& r) {
  if (r.status != 409) return false;
  return !http::HeaderValue(r.headers, "Retry-After").empty() ||
         r.body.find("names a request that is still in flight") != std::string::npos;
}

Error notDecoded(const std::string& op, const Error& cause) {
  return unreachable(op, Wrap(cause, "the reply did not decode"));
}

template <class T>
Result<std::string> bodyOf(const T& v) {
  return json::Encode(v);
}

// The call's key check: no key, no request.
Status needKey(const std::string& key, std::string_view phrase) {
  if (TrimSpace(key).empty()) return Fail(NoKey(phrase));
  return Ok();
}

// Every key the service mints: this prefix and 64 lower-case hex digits.
constexpr std::string_view kKeyPrefix = "ksh_";
constexpr size_t kKeyHexDigits = 64;

}  // namespace

bool WellFormedKey(std::string_view key) {
  if (!key.starts_with(kKeyPrefix) || key.size() != kKeyPrefix.size() + kKeyHexDigits) return false;
  return IsLowerHex(key.substr(kKeyPrefix.size()));
}

bool loopbackHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string h = ToLower(host);
  if (h == "localhost") return true;
  uint8_t v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    for (int i = 0; i < 15; ++i)
      if (v6[i] != 0) return false;
    return v6[15] == 1;
  }
  return false;
}

std::string statusLine(int status) {
  static const std::pair<int, std::string_view> kText[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [code, text] : kText)
    if (code == status) return fmt::format("{} {}", status, text);
  return std::to_string(status);
}

std::string readSentence(int status, std::string_view body) {
  body = body.substr(0, std::min(body.size(), kSentenceBytes));
  if (Result<errorBody> e = json::Decode<errorBody>(body); e && !TrimSpace(e->error).empty()) {
    return e->error;
  }
  if (std::string_view t = TrimSpace(body); !t.empty()) {
    return statusLine(status) + ": " + std::string(t);
  }
  return statusLine(status);
}

Result<Client> Client::Dial(std::string_view address, std::string key) {
  const std::string_view trimmed = TrimSpace(address);
  std::optional<ParsedURL> u = ParseURL(trimmed);
  if (!u || u->scheme.empty() || u->host.empty()) {
    return Fail(MakeRefusal(fmt::format(
        "{} is not a team service address — it needs a scheme and a host, like `{}` or "
        "`http://127.0.0.1:7788`.",
        Quote(address), kHostedServiceURL)));
  }
  if (u->scheme == "http" && !loopbackHost(u->host)) {
    // The key goes in every request: never in clear across a network.
    return Fail(MakeRefusal(fmt::format(
        "{} is a plain-HTTP address on another machine, and {}'s key would cross the network "
        "in clear — use https://, or http:// on {} only.",
        Quote(address), platform::kWords.this_machine, platform::kWords.this_machine)));
  }
  Client c;
  std::string rest(trimmed.substr(trimmed.find("://") + 3));
  const size_t cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  if (rest.ends_with('/')) rest.pop_back();
  c.base_ = u->scheme + "://" + rest;
  c.host_ = u->host;
  c.key_ = std::move(key);
  c.idem_ = [] { return newIdempotencyKey(); };
  return c;
}

Result<std::string> Client::Do(const Context& ctx, const exchange& x) const {
  const std::string op = x.method + " " + base_ + x.path;
  http::ClientRequest req;
  req.method = x.method;
  req.url = base_ + x.path;
  req.timeout = timeout_;
  req.max_reply = kMaxReplyBytes;
  // One key for the call, whatever its attempts: a write resent after its
  // reply was lost gets the first run's reply instead of running twice.
  if (x.idempotent) http::SetHeader(req.headers, "Idempotency-Key", idem_ ? idem_() : "");
  if (!key_.empty()) http::SetHeader(req.headers, "Authorization", "Bearer " + key_);
  if (x.body) {
    http::SetHeader(req.headers, "Content-Type", "application/json");
    req.body = *x.body;
  }
  // The reader's failure, kept apart from the exchange's own.
  std::optional<Error> undecoded;
  if (x.reader != nullptr) {
    req.body_sink = [&](std::string_view piece) -> Status {
      Status taken = x.reader->Take(piece);
      if (!taken) undecoded = taken.error();
      return taken;
    };
  }
  const auto attempt = [&] {
    if (x.reader != nullptr) x.reader->Begin();
    return http::Exchange(ctx, req);
  };
  Result<http::ClientReply> reply = attempt();
  // A write is sent again when its connection failed before a reply came
  // or its own time ran out (not the call's), or the service was busy
  // (503): under its key it runs at most once. A busy service's Retry-After
  // is waited, within kMaxRetryWait, and the wait ends with the call's
  // context. A 409 "in flight" on its own key is "not yet": asked again,
  // after Retry-After or a short backoff, for as long as the call may take.
  const Time asked_from = kesh::Now();
  const std::optional<Time> ends = ctx.Deadline();
  const Time budget_end = ends ? *ends : asked_from + kInFlightBudget;
  bool maybe_made = false;
  Duration backoff = kInFlightFirstWait;
  for (int tries = 1; x.idempotent; ++tries) {
    if (undecoded) break;
    const bool waiting_on_first = reply && inFlight(*reply);
    const bool lost = !reply && !ctx.IsDone() && !Is(reply.error(), kErrCanceled);
    // Any attempt that got as far as a connection may have reached the
    // service, whatever ended it.
    if (waiting_on_first || (!reply && !neverSent(reply.error()))) maybe_made = true;
    if (reply && reply->status != 503 && !waiting_on_first) break;
    if (!reply && !lost) break;
    if (!waiting_on_first && tries >= kWriteAttempts) break;
    Duration wait{};
    if (reply) {
      int64_t secs = 0;
      const std::string_view after = http::HeaderValue(reply->headers, "Retry-After");
      if (std::from_chars(after.data(), after.data() + after.size(), secs).ec == std::errc() && secs >= 0)
        wait = std::min<Duration>(secs * kSecond, kMaxRetryWait);
    }
    if (waiting_on_first) {
      if (wait == Duration::zero()) wait = backoff;
      backoff = std::min<Duration>(backoff * 2, kMaxRetryWait);
      if (kesh::Now() + wait >= budget_end) break;
    }
    if (wait > Duration::zero() && ctx.Done().WaitFor(wait)) break;
    if (ctx.IsDone()) break;
    reply = attempt();
  }
  if (maybe_made && !undecoded) {
    if (!reply) return Fail(maybeWritten(op, reply.error()));
    if (inFlight(*reply) || reply->status >= 500)
      return Fail(maybeWritten(op, Error(readSentence(reply->status, reply->body))));
  }
  if (undecoded) return Fail(notDecoded(op, *undecoded));
  if (!reply) return Fail(unreachable(op, reply.error()));
  if (reply->status >= 500) {
    return Fail(unreachable(op, Error(readSentence(reply->status, reply->body))));
  }
  if (reply->status < 400) return std::move(reply->body);
  Result<errorBody> e = json::Decode<errorBody>(reply->body);
  if (!e || TrimSpace(e->error).empty()) {
    return Fail(unreachable(op, Error(fmt::format("the service answered {} with no sentence in it",
                                                  statusLine(reply->status)))));
  }
  return Fail(MakeRefusal(e->error));
}

namespace {

// One call: the exchange, then the reply decoded into T.
template <class T>
Result<T> call(const Client& c, const Context& ctx, Client::exchange x) {
  KESH_ASSIGN_OR_RETURN(std::string body, c.Do(ctx, x));
  // The reply text is handed over, not copied, and only what T reads is
  // built: a board of many megabytes is held once while it is decoded, and
  // its summaries, kept as their text, are not built value by value first.
  // Every reply is a peer's intake, charged as a board's is.
  json::DecodeBudget budget = BoardBudget(body.size());
  json::DecodeState st;
  st.SetBudget(&budget);
  Result<T> out = json::DecodeOwned<T>(std::move(body), st);
  if (!out) return Fail(notDecoded(x.method + " " + c.Base() + x.path, out.error()));
  return out;
}

// The board decoded from a check-in's reply as it arrives, person by
// person, each attempt afresh, under the board's intake budget: the
// state's own when it carries one, else the reader's. Each byte that
// arrives raises the allowance before it is read.
class boardReader final : public Client::bodyReader {
 public:
  explicit boardReader(json::DecodeState* given) : given_(given) {}
  ~boardReader() {
    if (lent_) given_->SetBudget(nullptr);
  }
  boardReader(const boardReader&) = delete;
  boardReader& operator=(const boardReader&) = delete;

  void Begin() override {
    decoder_.reset();
    own_.reset();
    json::DecodeState* st = given_;
    if (st == nullptr) st = &own_.emplace();
    if (st->Budget() == nullptr) {
      st->SetBudget(&budget_);
      lent_ = st == given_;
    }
    st->Budget()->Reset(kIntakeFloor);
    budget_in_use_ = st->Budget();
    decoder_.emplace(*st);
  }
  Status Take(std::string_view piece) override {
    budget_in_use_->Allow(static_cast<int64_t>(piece.size()) * kIntakePerByte);
    return decoder_->Feed(piece);
  }
  // The board, after the call: a body collected rather than taken (a reply
  // below 400 that is not a 2xx) is fed first.
  Result<Board> Finish(std::string_view collected) {
    if (!decoder_) Begin();
    KESH_TRY(Take(collected));
    return decoder_->Finish();
  }
  const json::DecodeBudget& budget() const { return *budget_in_use_; }

 private:
  json::DecodeState* given_;
  std::optional<json::DecodeState> own_;
  json::DecodeBudget budget_;
  json::DecodeBudget* budget_in_use_ = &budget_;
  bool lent_ = false;  // budget_ lent to the given state
  std::optional<json::StreamDecoder<&Board::people>> decoder_;
};

template <class T>
Result<Client::exchange> write(std::string method, std::string path, const T& body) {
  Result<std::string> text = bodyOf(body);
  if (!text) return Fail(Wrap(text.error(), fmt::format("team: encoding a {} request", method)));
  return Client::exchange{std::move(method), std::move(path), std::move(*text), true};
}

std::string seg(std::string_view v) { return PathEscape(v); }

}  // namespace

Result<team::LoginStart> Client::LoginStart(const Context& ctx) const {
  return call<team::LoginStart>(*this, ctx, {"POST", "/v1/login", std::nullopt, false});
}

Result<team::LoginFinish> Client::LoginFinish(const Context& ctx, std::string_view login_id,
                                              std::string_view machine,
                                              std::string_view machine_name,
                                              std::string_view build) const {
  KESH_ASSIGN_OR_RETURN(std::string body,
                        bodyOf(LoginRequest{std::string(login_id), std::string(machine),
                                            std::string(machine_name), std::string(build)}));
  KESH_ASSIGN_OR_RETURN(team::LoginFinish finish,
                        call<team::LoginFinish>(*this, ctx, {"POST", "/v1/login:finish", std::move(body), false}));
  // The key goes into every later request's Authorization header, so one of
  // another shape (a line break smuggled in, say) is never kept.
  if (finish.state == "confirmed" && !WellFormedKey(finish.key.Reveal())) {
    return Fail(MakeRefusal(fmt::format(
        "{} confirmed the sign-in but handed back a key that is not a Kesh machine key ({} and 64 lower-case "
        "hex digits), so nothing was stored. Run `kesh login` again; if it happens again, the address may not be "
        "a Kesh team service.",
        host_, kKeyPrefix)));
  }
  return finish;
}

Result<std::vector<TeamRecord>> Client::Teams(const Context& ctx) const {
  KESH_TRY(needKey(key_, kNoKeyListTeams));
  return call<std::vector<TeamRecord>>(*this, ctx, {"GET", "/v1/teams", std::nullopt, false});
}

Result<TeamRecord> Client::Create(const Context& ctx, std::string_view name,
                                  const std::vector<std::string>& repos) const {
  KESH_TRY(needKey(key_, kNoKeyCreateTeam));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/teams", CreateRequest{std::string(name), repos}));
  return call<TeamRecord>(*this, ctx, std::move(x));
}

Result<Board> Client::Checkin(const Context& ctx, const Membership& m, const Summary& s,
                              json::DecodeState* decoding) const {
  KESH_TRY(needKey(key_, kNoKeyCheckIn));
  KESH_TRY(Guard(m, s));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/teams/" + seg(m.id) + ":checkin",
                                          CheckinRequest{s, ""}));
  boardReader reader(decoding);
  x.reader = &reader;
  // A board past its budget is refused here, not taken for an unreachable
  // service: the service answered, and the board it sent is what is wrong.
  Result<std::string> body = Do(ctx, x);
  if (!body) {
    if (Is(body.error(), json::kErrOverBudget)) return Fail(BoardTooHeavyError(reader.budget()));
    return Fail(body.error());
  }
  Result<Board> board = reader.Finish(*body);
  if (!board && Is(board.error(), json::kErrOverBudget)) return Fail(BoardTooHeavyError(reader.budget()));
  if (!board) return Fail(notDecoded(x.method + " " + base_ + x.path, board.error()));
  return board;
}

Error BoardTooHeavyError(const json::DecodeBudget& budget) {
  return WrapAll(kErrBoardTooHeavy.code,
                 fmt::format("{}: {} bytes charged against the {} its size allows", kErrBoardTooHeavy.text,
                             budget.used(), budget.allowance()),
                 {Error(kErrBoardTooHeavy), Error(json::kErrOverBudget)});
}

Result<std::vector<Candidate>> Client::Candidates(const Context& ctx) const {
  KESH_TRY(needKey(key_, kNoKeyListRepos));
  KESH_ASSIGN_OR_RETURN(candidatesReply r, call<candidatesReply>(*this, ctx, {"GET", "/v1/repos:candidates", std::nullopt, false}));
  return std::move(r.repos);
}

Result<TeamRecord> Client::AddRepo(const Context& ctx, std::string_view team,
                                   std::string_view remote) const {
  KESH_TRY(needKey(key_, kNoKeyAddRepo));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/teams/" + seg(team) + "/repos",
                                          repoRequest{std::string(remote)}));
  return call<TeamRecord>(*this, ctx, std::move(x));
}

Result<TeamRecord> Client::RemoveRepo(const Context& ctx, std::string_view team,
                                      std::string_view remote) const {
  KESH_TRY(needKey(key_, kNoKeyRemoveRepo));
  return call<TeamRecord>(*this, ctx,
                          {"DELETE", "/v1/teams/" + seg(team) + "/repos/" + seg(remote),
                           std::nullopt, true});
}

Result<std::vector<Invitation>> Client::Invites(const Context& ctx) const {
  KESH_TRY(needKey(key_, kNoKeyReadInvites));
  return call<std::vector<Invitation>>(*this, ctx, {"GET", "/v1/invites", std::nullopt, false});
}

Result<Invitation> Client::Invite(const Context& ctx, std::string_view team, std::string_view login,
                                  std::string_view email) const {
  KESH_TRY(needKey(key_, kNoKeyInvite));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/invites",
                                          InviteRequest{std::string(team), std::string(login),
                                                        std::string(email)}));
  return call<Invitation>(*this, ctx, std::move(x));
}

Result<TeamRecord> Client::Join(const Context& ctx, std::string_view code) const {
  KESH_TRY(needKey(key_, kNoKeyJoinTeam));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/join", joinRequest{std::string(code)}));
  return call<TeamRecord>(*this, ctx, std::move(x));
}

Status Client::Leave(const Context& ctx, std::string_view team) const {
  KESH_TRY(needKey(key_, kNoKeyLeaveTeam));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/leave", teamRequest{std::string(team)}));
  KESH_TRY(Do(ctx, x));
  return Ok();
}

Status Client::Person(const Context& ctx, std::string_view team, std::string_view login,
                      std::string_view action) const {
  KESH_TRY(needKey(key_, kNoKeyActOnTeammate));
  if (action != "remove" && action != "promote" && action != "demote" && action != "unsuspend") {
    return Fail(MakeRefusal(fmt::format(
        "{} is not something an owner can do to a teammate. The four are: remove, promote, "
        "demote, unsuspend.",
        Quote(action))));
  }
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/people/" + seg(login) + ":" + std::string(action),
                                          teamRequest{std::string(team)}));
  KESH_TRY(Do(ctx, x));
  return Ok();
}

Result<TeamRecord> Client::Rename(const Context& ctx, std::string_view team,
                                  std::string_view name) const {
  KESH_TRY(needKey(key_, kNoKeyRenameTeam));
  KESH_ASSIGN_OR_RETURN(exchange x, write("POST", "/v1/teams/" + seg(team) + ":rename",
                                          renameRequest{std::string(name)}));
  return call<TeamRecord>(*this, ctx, std::move(x));
}

Status Client::Delete(const Context& ctx, std::string_view team) const {
  KESH_TRY(needKey(key_, kNoKeyDeleteTeam));
  KESH_TRY(Do(ctx, {"POST", "/v1/teams/" + seg(team) + ":delete", std::nullopt, true}));
  return Ok();
}

}  // namespace kesh::team
