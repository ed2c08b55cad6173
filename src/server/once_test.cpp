// Commands run once per request id: a real server with a receipt keeper over
// a real SQLite file, spoken to by real socket clients.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "journal/receipts.h"
#include "server/receipts.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "store/db.h"
#include "testing/socket_client.h"
#include "wire/lines.h"

namespace kesh::server {
namespace {

using testing::SocketClient;
constexpr Duration kOnceWait = 3 * kSecond;
// How long to watch for a run that must not happen. A longer time makes the check stricter but
// cannot make a correct server fail.
constexpr Duration kOnceQuiet = 150 * kMillisecond;

// The store kit's receipts table in one file, as the engine's stores keep
// it. Serialised: the connection is used from every server thread.
class FileKeeper : public ReceiptKeeper {
 public:
  explicit FileKeeper(const std::string& path) {
    auto db = store::Db::Open(path, store::StoreOptions());
    EXPECT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    EXPECT_TRUE(journal::Ensure(*db_));
  }

  Result<std::vector<journal::Receipt>> CommandReceipts(
      const std::vector<std::string>& ids) override {
    std::lock_guard l(mu_);
    // Counted before the failure switch, so a read that fails counts as well.
    ++reads;
    if (fail_reads) return Fail(Code::kIoError, "disk I/O error");
    KESH_ASSIGN_OR_RETURN(std::vector<journal::Receipt> got, journal::Receipts(*db_, ids));
    // Ageing is applied to the copy being returned, so the file keeps the full receipt while
    // callers see it as it stands now.
    for (journal::Receipt& r : got) r = r.AsOf(Now());
    return got;
  }
  Status KeepReceipt(const journal::Receipt& r) override {
    std::lock_guard l(mu_);
    return journal::PutReceipt(*db_, r);
  }
  // The client is ignored here: a receipt is found by its command id alone, whichever connection
  // asks.
  Result<std::optional<journal::Receipt>> ReceiptFor(std::string_view,
                                                     std::string_view id) override {
    std::lock_guard l(mu_);
    ++reads;
    if (fail_reads) return Fail(Code::kIoError, "disk I/O error");
    KESH_ASSIGN_OR_RETURN(std::optional<journal::Receipt> got, journal::GetReceipt(*db_, id));
    if (got) *got = got->AsOf(Now());
    return got;
  }

  // A change to the file that records the pending receipt with it, as a
  // store write does.
  Status WriteWith(journal::Pending* p) {
    // Held for the whole write, so reads from other server threads see the file either before or
    // after it.
    std::lock_guard l(mu_);
    KESH_TRY(db_->Exec("CREATE TABLE IF NOT EXISTS reviewed(id TEXT)"));
    journal::WriteOptions o{"outputs", "outputs.review", Now(), nullptr};
    KESH_TRY(journal::Write(*db_, o, [&]() -> Result<journal::Change> {
      KESH_TRY(db_->Run("INSERT INTO reviewed VALUES(?)", std::string("o1")));
      journal::Change ch;
      ch.receipt = p;
      return ch;
    }));
    return Ok();
  }

  // Atomic because the test thread sets or reads these while server threads use them.
  std::atomic<bool> fail_reads{false};
  std::atomic<int> reads{0};

 private:
  std::mutex mu_;
  std::unique_ptr<store::Db> db_;
};

std::string Roundtrip(SocketClient& c, std::string_view line) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. With
  // no answer, the empty string makes the caller's own comparison fail too.
  EXPECT_TRUE(c.Send(line));
  std::optional<std::string> got = c.ReadLine(kOnceWait);
  EXPECT_TRUE(got) << "no answer to " << line;
  return got.value_or("");
}

bool Holds(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A rules handler that counts its runs and says which run answered.
struct CountedRules {
  // The handler runs on server threads, hence the atomic. It also makes the struct impossible to
  // copy, so tests wrap it in a lambda that captures it by reference.
  std::atomic<int> runs{0};
  bool ok = true;
  wire::RulesResult operator()(const wire::RulesRequest& r) {
    wire::RulesResult out;
    out.ok = ok;
    out.verb = r.verb;
    out.offer = r.offer;
    // fetch_add gives the count before the call, so the first answer says "run 1". A replayed
    // answer keeps that number, while a second run would say "run 2".
    out.detail = "run " + std::to_string(runs.fetch_add(1) + 1);
    return out;
  }
};

class OnceOnly : public ::testing::Test {
 protected:
  OnceOnly() : keeper_(std::make_shared<FileKeeper>(db_dir_.Sub("registry.db"))) {}

  // A server over the file, not started.
  std::unique_ptr<Served> NewServer() {
    // Handed back unstarted so that each test can install its handlers before connections arrive.
    auto s = std::make_unique<Served>();
    s->server().SetReceiptKeeper(keeper_);
    return s;
  }

  // Declared before keeper_, so the folder exists when the database is opened and is destroyed
  // only after the fixture has let go of the keeper.
  testing::TempDir db_dir_;
  std::shared_ptr<FileKeeper> keeper_;
};

TEST_F(OnceOnly, TwoConnectionsSendingOneIdAtOnceRunItOnceAndGetTheSameLine) {
  auto s = NewServer();
  Gate gate;
  std::atomic<int> runs{0};
  s->server().HandleOnce("mark_read", RecordAction<wire::MarkRead, wire::MarkReadResult>([&](const wire::MarkRead& r) {
    runs.fetch_add(1);
    // Holds the first run inside the handler until the test opens the gate.
    gate.Pass();
    wire::MarkReadResult out;
    out.at = Now();  // differs between two runs
    out.ok = true;
    out.agent = r.agent;
    return out;
  }));
  s->Start();
  SocketClient a = s->Connect(), b = s->Connect();
  const char* line = R"({"type":"mark_read","agent":"solo","id":"m1"})";
  ASSERT_TRUE(a.Send(line));
  // Waits until the first run is inside the handler, so that b's request meets a command still
  // running and not a finished one.
  ASSERT_TRUE(gate.AwaitEntered(1));
  ASSERT_TRUE(b.Send(line));
  // A second entry would mean that b's request had started a run of its own.
  EXPECT_FALSE(gate.AwaitEntered(2, kOnceQuiet));
  gate.Open();
  std::string from_a = a.ReadLine(kOnceWait).value_or("");
  std::string from_b = b.ReadLine(kOnceWait).value_or("");
  EXPECT_TRUE(from_a.starts_with(R"({"type":"mark_read_result","at":")")) << from_a;
  EXPECT_TRUE(from_a.ends_with(R"("ok":true,"agent":"solo","unread":0,"id":"m1"})")) << from_a;
  // The time is taken inside the handler, so equal lines show that b got the answer of a's run.
  EXPECT_EQ(from_b, from_a);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(OnceOnly, ARepeatIsTheRequestAsUnderstoodAndAnotherRequestUnderItsIdIsRefused) {
  auto s = NewServer();
  CountedRules rules;
  std::atomic<int> looks{0};
  s->server().HandleOnce("rules", RecordAction<wire::RulesRequest, wire::RulesResult>([&](const wire::RulesRequest& r) { return rules(r); }));
  s->server().HandleOnce("looked", RecordAction<wire::Looked, wire::LookedResult>([&](const wire::Looked&) {
    looks.fetch_add(1);
    return wire::LookedResult{.ok = true};
  }));
  s->Start();
  SocketClient c = s->Connect();
  const std::string first = R"({"type":"rules","verb":"make","offer":"O1","id":"r1"})";
  const std::string want = R"({"type":"rules_result","ok":true,"verb":"make","offer":"O1","detail":"run 1","id":"r1"})";
  EXPECT_EQ(Roundtrip(c, first), want);
  struct Case {
    const char* line;
    std::string want;
  };
  // The opening quote closes the topic's value: "topic":"rules followed by this text gives
  // "topic":"rules","id":"r1" and so on.
  const std::string refused = R"(","id":"r1","error":"r1 was already used for a different request; nothing changed"})";
  // The first case only reorders the members. The second changes the case of one member name and
  // adds an unknown one, yet still reads as the same request. The third changes the offer and the
  // fourth the verb, so both are refused.
  const Case cases[] = {
      {R"({"id":"r1","offer":"O1","verb":"make","type":"rules"})", want},
      {R"({"type":"rules","Verb":"make","offer":"O1","colour":"red","id":"r1"})", want},
      {R"({"type":"rules","verb":"make","offer":"O2","id":"r1"})", R"("topic":"rules)" + refused},
      {R"({"type":"looked","at":"2026-05-01T09:30:00Z","id":"r1"})", R"("topic":"looked)" + refused},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    std::string got = Roundtrip(c, tc.line);
    // A replay is compared as a whole line. A refusal carries the time it was made, so only its
    // start and end are compared.
    if (tc.want.starts_with("{")) {
      EXPECT_EQ(got, tc.want);
    } else {
      EXPECT_TRUE(got.starts_with(R"({"type":"error","at":")")) << got;
      EXPECT_TRUE(got.ends_with(tc.want)) << got;
    }
  }
  // The one run is from the first send: neither the replays nor the refusals reached a handler.
  EXPECT_EQ(rules.runs.load(), 1);
  EXPECT_EQ(looks.load(), 0);
}

TEST_F(OnceOnly, ANewServerOverTheSameFileReplaysAsAfterARestart) {
  const char* line = R"({"type":"track_agent","name":"scout","id":"t1"})";
  std::string first;
  {
    // The inner scope ends the client and the server before their successors are made, as a
    // restart would.
    auto s = NewServer();
    s->server().HandleOnce("track_agent", RecordAction<wire::TrackAgent, wire::TrackAgentResult>([](const wire::TrackAgent& r) {
      return wire::TrackAgentResult{.ok = true, .name = r.name, .detail = "declared", .at = Now()};
    }));
    s->Start();
    SocketClient c = s->Connect();
    first = Roundtrip(c, line);
    EXPECT_TRUE(Holds(first, R"("ok":true,"name":"scout","created":false,"agent_id":null)")) << first;
  }
  // Opens the file afresh, so the answer below can come only from what was written to disk and not
  // from the old keeper's memory.
  keeper_ = std::make_shared<FileKeeper>(db_dir_.Sub("registry.db"));
  auto s = NewServer();
  std::atomic<int> runs{0};
  s->server().HandleOnce("track_agent", RecordAction<wire::TrackAgent, wire::TrackAgentResult>([&](const wire::TrackAgent&) {
    runs.fetch_add(1);
    // Differs from the first handler's answer, so a second run would show in the line as well as
    // in the count.
    return wire::TrackAgentResult{.ok = true};
  }));
  s->Start();
  SocketClient c = s->Connect();
  EXPECT_EQ(Roundtrip(c, line), first);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(OnceOnly, AReceiptOlderThanSevenDaysGivesItsOutcomeWithoutKeys) {
  const char* line = R"({"type":"workspace_apply","workspaces":[{"name":"W","repositories":["git:/a"]}],"id":"old1"})";
  Result<wire::WorkspaceRequest> req = wire::DecodeLine<wire::WorkspaceRequest>(line);
  ASSERT_TRUE(req);
  journal::Receipt kept;
  kept.command_id = "old1";
  kept.client_id = "app";
  kept.verb = "workspace_apply";
  // Hashed from the decoded request, since the repeat is matched against this value. With another
  // hash, the line sent below would count as a different request under the same id.
  kept.request_hash = RequestHash(*req);
  kept.outcome = "applied";
  // Eight days is past the seven for which a full result is given.
  kept.at = Now() - 8 * 24 * kHour;
  // The kept result still names "w1" and the handler would give "w2". The expected answer has
  // neither, so it can be told apart from the full receipt and from a new run.
  kept.result = R"({"type":"command_result","id":"old1","verb":"workspace_apply","ok":true,"keys":["w1"]})";
  ASSERT_TRUE(keeper_->KeepReceipt(kept));
  auto s = NewServer();
  std::atomic<int> runs{0};
  HandleWorkspaces(s->server(), [&](const wire::WorkspaceRequest&) -> wire::VerbReply {
    runs.fetch_add(1);
    return wire::WorkspaceApplied{.keys = {"w2"}};
  }, nullptr);
  s->Start();
  SocketClient c = s->Connect();
  EXPECT_EQ(Roundtrip(c, line),
            R"({"type":"command_result","id":"old1","verb":"workspace_apply","ok":true})");
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(OnceOnly, ACommandNotAppliedKeepsNoReceiptAndRunsAgain) {
  auto s = NewServer();
  CountedRules rules;
  // A result that is not ok counts as not applied, so the server keeps no receipt for it.
  rules.ok = false;
  s->server().HandleOnce("rules", RecordAction<wire::RulesRequest, wire::RulesResult>([&](const wire::RulesRequest& r) { return rules(r); }));
  s->Start();
  SocketClient c = s->Connect();
  const char* line = R"({"type":"rules","verb":"pause","id":"p1"})";
  EXPECT_TRUE(Holds(Roundtrip(c, line), R"("detail":"run 1","id":"p1"})"));
  // The same line and id again, and the number moves on to 2: with no receipt to replay, the
  // handler runs a second time.
  EXPECT_TRUE(Holds(Roundtrip(c, line), R"("detail":"run 2","id":"p1"})"));
  // Asks the keeper itself, so a receipt that was stored but not used would be noticed too.
  Result<std::vector<journal::Receipt>> kept = keeper_->CommandReceipts({"p1"});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  // Unset callbacks answer with their fallback, which is not applied either.
  const char* fallback = R"({"type":"looked","id":"p2"})";
  const std::string want = R"({"type":"looked_result","ok":false,"mark":null,"detail":"this daemon keeps no mark","id":"p2"})";
  EXPECT_EQ(Roundtrip(c, fallback), want);
  kept = keeper_->CommandReceipts({"p2"});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
}

TEST_F(OnceOnly, AKeeperThatCannotReadRunsNothingAndSaysSo) {
  auto s = NewServer();
  std::atomic<int> runs{0};
  ASSERT_TRUE(s->server().verbs().Add(ReviewOutputCommand([&](const wire::ReviewOutput&, journal::Pending*) {
    runs.fetch_add(1);
    return wire::ReviewOutputResult{.ok = true};
  })));
  s->Start();
  // Set before the client connects, so the lookup made for this command already fails.
  keeper_->fail_reads = true;
  SocketClient c = s->Connect();
  // The id has a space in it. LoggedID would turn it into "-", but the reply gives it back as it
  // was sent.
  std::string got = Roundtrip(c, R"({"type":"review_output","ids":["o1"],"id":"x 1"})");
  EXPECT_TRUE(got.starts_with(R"({"type":"error","at":")")) << got;
  EXPECT_TRUE(got.ends_with(
      R"("topic":"review_output","id":"x 1","error":"Kesh could not check whether x 1 was )"
      R"(already carried out, so it did nothing; send it again in a moment"})"))
      << got;
  // An unreadable keeper cannot rule out an earlier run, and running anyway could carry the
  // command out twice.
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(OnceOnly, AReceiptTheStoreHeldIsAnsweredWithExactlyItsRecordedLine) {
  auto s = NewServer();
  std::atomic<int> runs{0};
  // Has a "by" member and lacks the "detail" that the handler returns, so the test can tell which
  // of the two lines reached the client.
  const std::string recorded = R"({"type":"review_output_result","ok":true,"count":1,"at":null,"id":"h1","by":"the store"})";
  std::string client;
  ASSERT_TRUE(s->server().verbs().Add(ReviewOutputCommand([&](const wire::ReviewOutput&, journal::Pending* p) {
    runs.fetch_add(1);
    EXPECT_TRUE(p);
    // EXPECT does not stop the handler, so this return keeps a null p from being used below.
    if (!p) return wire::ReviewOutputResult{};
    client = p->client_id;
    // The text given here becomes the line of the receipt, and the client gets it in place of the
    // result returned below. It is captured by reference and outlives the server's use of it.
    p->reply = [&] { return Result<std::string>(recorded); };
    EXPECT_TRUE(keeper_->WriteWith(p));
    return wire::ReviewOutputResult{.ok = true, .count = 1, .detail = "not this one"};
  })));
  s->Start();
  SocketClient c = s->Connect();
  // The name is taken on the reader before the next line is read; the
  // snapshot may come before or after the reply.
  ASSERT_TRUE(c.Send(R"({"type":"subscribe","client":"desk-app","topics":["health"]})"));
  const char* line = R"({"type":"review_output","ids":["o1"],"id":"h1"})";
  ASSERT_TRUE(c.Send(line));
  std::string got;
  // Passes over other lines, such as the subscription's snapshot. If the reply does not come, the
  // loop ends when ReadLine gives nothing, and got stays empty.
  while (std::optional<std::string> l = c.ReadLine(kOnceWait)) {
    if (l->starts_with(R"({"type":"review_output_result")")) {
      got = *l;
      break;
    }
  }
  EXPECT_EQ(got, recorded);
  EXPECT_EQ(client, "desk-app");
  // The store's receipt answers the repeat.
  EXPECT_EQ(Roundtrip(c, line), recorded);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(OnceOnly, ASuggestionDismissRunsEveryTimeAndNeverEchoesItsId) {
  auto s = NewServer();
  std::atomic<int> runs{0};
  HandleWorkspaces(s->server(), [&](const wire::WorkspaceRequest& r) -> wire::VerbReply {
    runs.fetch_add(1);
    return wire::WorkspaceRefused{.request = r.type, .sentence = "gone already"};
  }, nullptr);
  s->Start();
  SocketClient c = s->Connect();
  // For this verb the id is not taken as a request id: the same line runs twice, and the reply
  // does not carry it.
  const char* line = R"({"type":"suggestion_dismiss","id":"sg:7"})";
  const char* want = R"({"type":"workspace_refused","request":"suggestion_dismiss","sentence":"gone already"})";
  EXPECT_EQ(Roundtrip(c, line), want);
  EXPECT_EQ(Roundtrip(c, line), want);
  EXPECT_EQ(runs.load(), 2);
}

class FakeOperations : public OperationReader {
 public:
  Result<std::map<std::string, OperationRow>> CommandOperations(
      const std::vector<std::string>& ids) override {
    std::map<std::string, OperationRow> out;
    for (const std::string& id : ids) {
      auto it = rows.find(id);
      // An id without a row is left out of the map rather than given an empty row.
      if (it != rows.end()) out.emplace(id, it->second);
    }
    return out;
  }
  std::map<std::string, OperationRow> rows;
};

TEST_F(OnceOnly, ReceiptsTellRunningKeptAndSettledCommands) {
  auto s = NewServer();
  auto ops = std::make_shared<FakeOperations>();
  const Time t = FromCivil(2026, 5, 1, 9, 30, 0);
  // "run1" has a row here and a command in progress below, while "sent1" has only a row. "kept1"
  // will have only a receipt, and "none" has nothing at all.
  ops->rows["run1"] = {"ask", {.state = "accepted", .at = t}};
  ops->rows["sent1"] = {"ask", {.state = "failed", .error = "no session", .at = t}};
  s->server().SetOperationReader(ops);
  Gate gate;
  s->server().HandleOnce("ask", AskAction([&](const wire::Ask&) {
    // Keeps "run1" in progress until the receipts request has been answered.
    gate.Pass();
    return wire::AskResult{.ok = true};
  }));
  CountedRules rules;
  s->server().HandleOnce("rules", RecordAction<wire::RulesRequest, wire::RulesResult>([&](const wire::RulesRequest& r) { return rules(r); }));
  s->Start();
  // Two connections, because the ask stays unanswered while the other client looks up the
  // receipts.
  SocketClient c = s->Connect(), asker = s->Connect();
  EXPECT_TRUE(Holds(Roundtrip(c, R"({"type":"rules","verb":"make","id":"kept1"})"), "run 1"));
  ASSERT_TRUE(asker.Send(R"({"type":"ask","agent":"solo","text":"hi","id":"run1"})"));
  // Without this wait, the receipts request could be handled before the ask had started.
  ASSERT_TRUE(gate.AwaitEntered(1));
  std::string got = Roundtrip(c, R"({"type":"receipts","ids":["run1","kept1","sent1","none"],"id":"q1"})");
  // Opened before the checks, so the ask can finish whatever they find.
  gate.Open();
  EXPECT_TRUE(got.starts_with(R"({"type":"receipts_result","at":")")) << got;
  EXPECT_TRUE(Holds(got, R"("kept1":{"verb":"rules","outcome":"applied","at":")")) << got;
  EXPECT_TRUE(Holds(got, R"(","result":{"type":"rules_result","ok":true,"verb":"make","detail":"run 1","id":"kept1"}},)")) << got;
  EXPECT_TRUE(Holds(got, R"("run1":{"verb":"ask","outcome":"running","at":")")) << got;
  EXPECT_TRUE(Holds(got, R"(","operation":{"state":"accepted","at":"2026-05-01T09:30:00Z"}})")) << got;
  EXPECT_TRUE(Holds(got, R"("sent1":{"verb":"ask","outcome":"settled","at":"2026-05-01T09:30:00Z",)"
                       R"("operation":{"state":"failed","error":"no session","at":"2026-05-01T09:30:00Z"}}},"id":"q1"})"))
      << got;
  // An id that is not known anywhere is absent from the answer and causes no error.
  EXPECT_FALSE(Holds(got, "\"none\"")) << got;
  // Waits for the ask's answer, so that its handler is done with gate, which is destroyed before
  // the server.
  EXPECT_TRUE(asker.ReadLine(kOnceWait));
}

TEST_F(OnceOnly, ReceiptsAskAboutAtMostAHundredIdsAndNoIdsReadsNoStore) {
  auto s = NewServer();
  s->Start();
  SocketClient c = s->Connect();
  // ids(2) asks for ["c0","c1"]: every id after the first brings its own comma.
  auto ids = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return R"({"type":"receipts","id":"q","ids":[)" + out + "]}";
  };
  // Exactly at the limit, so it is answered; no receipt exists for these ids, so the map is empty.
  std::string got = Roundtrip(c, ids(100));
  EXPECT_TRUE(got.ends_with(R"(","receipts":{},"id":"q"})")) << got;
  got = Roundtrip(c, ids(101));
  EXPECT_TRUE(got.ends_with(R"("topic":"receipts","id":"q","error":"a receipts request asks )"
                            R"(about at most 100 ids; nothing was looked up"})"))
      << got;
  // Taken after the earlier lookups, so any read for the request without ids would change the
  // count.
  const int reads = keeper_->reads.load();
  got = Roundtrip(c, R"({"type":"receipts","id":"q"})");
  EXPECT_TRUE(got.ends_with(R"(","receipts":{},"id":"q"})")) << got;
  EXPECT_EQ(keeper_->reads.load(), reads);
  keeper_->fail_reads = true;
  got = Roundtrip(c, R"({"type":"receipts","ids":["a"],"id":"q"})");
  EXPECT_TRUE(got.ends_with(R"("error":"Kesh could not read its receipts just now: disk I/O error"})")) << got;
  // A string where a list belongs fails while the request is decoded, and that error carries no
  // id.
  got = Roundtrip(c, R"({"type":"receipts","ids":"a"})");
  EXPECT_TRUE(Holds(got, R"("topic":"receipts","error":"bad request: )")) << got;
}

TEST(RequestHash, TakesWhatWasUnderstoodInAFixedOrderWithoutTheId) {
  auto hash = [](std::string_view line) {
    Result<wire::RulesRequest> r = wire::DecodeLine<wire::RulesRequest>(line);
    EXPECT_TRUE(r);
    // A line that does not decode fails the EXPECT above and then hashes a default request, so the
    // lambda still has a value to return.
    return RequestHash(r.value_or(wire::RulesRequest{}));
  };
  const std::string h = hash(R"({"type":"rules","verb":"make","offer":"O1","id":"a"})");
  // 64 hex digits, or 256 bits.
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another member order, another id and an unknown member leave the hash as it was; on the next
  // line, a changed offer does not.
  EXPECT_EQ(hash(R"({"offer":"O1","id":"b","verb":"make","type":"rules","x":[1]})"), h);
  EXPECT_NE(hash(R"({"type":"rules","verb":"make","offer":"O2","id":"a"})"), h);
  // The members sorted, the id gone: {"offer":"O1","type":"rules","verb":"make"}.
  EXPECT_EQ(RequestHashOfJSON(R"({"verb":"make","type":"rules","offer":"O1","id":"a"})"),
            "1a334788ecf829fafe7511dc5f2880d7d4225fbae713fe139d10f96c772bc31e");
  // Text that is not a JSON object gives an empty hash.
  EXPECT_EQ(RequestHashOfJSON("[1]"), "");
}

TEST(RequestHash, LogsOnlyPlainShortIds) {
  // 64 characters is the longest id that is logged as it stands. At 65, or with a blank, a tab or
  // a letter outside ASCII, a dash takes its place.
  const struct {
    std::string id, want;
  } cases[] = {
      {"req-1.a_B9", "req-1.a_B9"}, {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "-"},  {"has space", "-"},
      {"tab\t", "-"},               {"é", "-"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    EXPECT_EQ(LoggedID(tc.id), tc.want);
  }
}

// A once-only command added as one table entry, run on a connection lane:
// answered, a resent id answered from its receipt without running again,
// and refused while stopping with its own reply.
TEST_F(OnceOnly, AOnceOnlyVerbAddedAsOneEntryRunsOnceAndIsRefusedWhileStopping) {
  auto s = NewServer();
  std::atomic<int> runs{0};
  verbs::Entry e;
  e.name = "stamp";
  e.kind = verbs::Kind::kCommand;
  e.run = verbs::Run::kOnce;
  e.lane = "team";
  // Gives the server the id and hash by which it recognises a repeat. An error here answers the
  // line as a bad request, and once is not called.
  e.request = [](std::string_view line) -> Result<verbs::OnceRequest> {
    wire::RequestID id = verbs::LineID(line);
    if (id.empty()) return Fail(verbs::BadRequest(Error(Code::kInvalidArgument, "no id")));
    return verbs::OnceRequest{id, RequestHashOfJSON(line)};
  };
  e.once = [&](std::string_view, journal::Pending*) {
    verbs::Outcome out;
    // Without applied, no receipt would be kept and the repeat below would run again.
    out.applied = true;
    // The first run gives "k1" and a second would give "k2", so a repeat that ran again would
    // change the line.
    out.keys = {"k" + std::to_string(runs.fetch_add(1) + 1)};
    return out;
  };
  e.refusal = [](std::string_view line, std::string_view why) -> Result<verbs::Reply> {
    // Only the first four characters of the reason go into the reply, so the test does not depend
    // on the full sentence. The entry ends the line itself.
    return verbs::Reply(R"({"type":"stamp_refused","id":")" + verbs::LineID(line).value +
                        R"(","why":")" + std::string(why.substr(0, 4)) + "\"}\n");
  };
  ASSERT_TRUE(s->server().verbs().Add(std::move(e)));
  s->Start();
  SocketClient c = s->Connect();
  const char* line = R"({"type":"stamp","id":"st1"})";
  // The entry gives only an outcome and its keys; the server builds this line from them, the id
  // and the entry's name.
  const char* want = R"({"type":"command_result","id":"st1","verb":"stamp","ok":true,"keys":["k1"]})";
  EXPECT_EQ(Roundtrip(c, line), want);
  EXPECT_EQ(Roundtrip(c, line), want);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(Holds(Roundtrip(c, R"({"type":"stamp"})"), R"("error":"bad request: no id")"));
  s->server().BeginShutdown();
  // A new id, so no receipt can answer it and the entry's own refusal has to.
  EXPECT_EQ(Roundtrip(c, R"({"type":"stamp","id":"st2"})"),
            R"({"type":"stamp_refused","id":"st2","why":"Kesh"})");
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace kesh::server
