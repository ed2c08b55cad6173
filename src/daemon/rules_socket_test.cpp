// The owner's standing rules and fold cards through the daemon as shipped:
// a real engine on a temp state folder with its own work.db, where keyed
// questions are asked and answered through the store's verbs, a real
// rules.json, a signed-in owner, and a real socket client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/rules/rules_bridge.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "places/scopes.h"
#include "testing/temp_dir.h"
#include "wire/commands/board.h"
#include "wire/lines.h"
#include "work/core/repository.h"
#include "work/asks/rules.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::ReadUntil;

// Tasks and offers carry this full form, while rule facts hold the key that RepositoryKey makes of
// it.
constexpr std::string_view kRulesShop = "remote:github.com/acme/shop";

// The store's streak reads, counted, so a test sees which a pass made.
class CountingStreaks : public work::RuleStreaker {
 public:
  explicit CountingStreaks(work::RuleStreaker& s) : s_(s) {}
  Result<std::vector<work::KeyedAnswer>> KeyedAnswerGroups(const Context& ctx) override {
    // Only this read is counted. The others are passed on uncounted, so the number moves just when
    // a pass reads the grouped answers.
    ++groups;
    return s_.KeyedAnswerGroups(ctx);
  }
  Result<std::string> LatestKeyedAnswer(const Context& ctx) override { return s_.LatestKeyedAnswer(ctx); }
  Result<work::Streak> RuleStreak(const Context& ctx, const work::StreakReq& req) override {
    return s_.RuleStreak(ctx, req);
  }
  Result<std::map<std::string, work::RuleUse>> RuleUses(const Context& ctx) override { return s_.RuleUses(ctx); }
  // Atomic because the daemon's own maintainer may run an offer pass while the test reads the
  // number.
  std::atomic<int> groups{0};

 private:
  // Borrowed from the work store, which has to stay alive as long as this wrapper.
  work::RuleStreaker& s_;
};

// The engine's own work store, its streak reads counted.
class CountedWork : public engine::WorkHandle {
 public:
  explicit CountedWork(std::unique_ptr<engine::WorkStore> inner) : inner_(std::move(inner)) {}
  // Swaps in the counting reader and hands on every other capability as it was. The counter is
  // made here, so counted() may be used only after the engine has asked for the capabilities.
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c = inner_->Capabilities();
    counting_ = std::make_unique<CountingStreaks>(*c.streaks);
    c.streaks = counting_.get();
    return c;
  }
  CountingStreaks& counted() { return *counting_; }

 private:
  // Declared before the counter, so it is destroyed after it: the counter holds a reference into
  // this store.
  std::unique_ptr<engine::WorkStore> inner_;
  std::unique_ptr<CountingStreaks> counting_;
};

// Reads the raw bytes, because the tests compare whole files to show that nothing was written. A
// file that cannot be opened gives an empty string.
std::string RulesFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class RulesDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DaemonHarnessOptions o;
    // Receipts let the tests send a request again under its id and get the first reply back.
    o.keep_receipts = true;
    o.engine_options = [this](engine::EngineOptions& eo) {
      // The login must equal the Owner in the rules files the tests write. A file with another
      // owner, such as bo-gh, is treated as someone else's.
      eo.identity = [] { return identity::Identity{"Ana", "ana-gh", "", std::string(identity::kVerifiedGithub)}; };
      // Opens the real store but keeps two plain pointers into it for the tests. The three returns
      // stand for an error, no store at all, and the wrapped store; work_ stays null in the first
      // two, so tests that need the store check it first.
      eo.open_work = [this](const config::Config& cfg, const engine::WorkHooks& hooks) {
        engine::WorkHooks h = hooks;
        // Any session with this prefix counts as live, so the tests can claim tasks under sessions
        // they make up.
        h.SessionLive = [](std::string_view s) { return s.starts_with("ses_"); };
        h.Declared = [] { return std::vector<std::string>{"alpha"}; };
        Result<std::unique_ptr<work::SQLite>> s = workbridge::OpenWorkStore(cfg, h);
        if (!s) return engine::WorkOpened{nullptr, std::move(s).error()};
        if (!*s) return engine::WorkOpened{nullptr, std::nullopt};
        // Taken before the store is moved into its wrapper. The move changes only the owner, so
        // the pointer stays good while the engine holds the store.
        store_ = s->get();
        auto w = std::make_unique<CountedWork>(std::make_unique<engine::WorkStore>(std::move(*s)));
        work_ = w.get();
        return engine::WorkOpened{std::move(w), std::nullopt};
      };
    };
    o.engine_ready = [this](engine::Engine& e) {
      e.Seams().SetWorkLog([this](std::string_view line) {
        // Work log lines can come from the daemon's threads while a test counts them, so both
        // sides take this lock.
        std::lock_guard lock(log_mu_);
        log_.emplace_back(line);
      });
    };
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    auto c = d_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    c_.emplace(std::move(*c));
  }

  engine::Engine& E() { return *d_->engine(); }
  work::SQLite& Store() { return *store_; }
  std::string RulesPath() { return d_->state() + "/rules.json"; }

  // A ready task of alpha's in the shop.
  std::string Filed() { return FiledAs("Tidy the shop ", "The shop is tidier."); }
  // Raises filed_ once and uses it in both the title and the idempotency key, so every call makes
  // a new task: the third gets "key-3". Held and AnswerDeploy build their session name from the
  // same number afterwards. A failed create marks the test as failed and returns an empty id.
  std::string FiledAs(const std::string& title, const std::string& summary) {
    work::Draft d;
    d.Title = title + std::to_string(++filed_);
    d.Summary = summary;
    d.Assignment = "alpha";
    d.Repository = std::string(kRulesShop);
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "key-" + std::to_string(filed_);
    auto t = Store().Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // A task of alpha's in the shop, claimed by its own session.
  std::string Held() {
    const std::string id = FiledAs("Ship the shop ", "The shop goes out.");
    if (id.empty()) return "";
    work::ClaimReq c;
    c.Task = id;
    c.Repository = std::string(kRulesShop);
    // filed_ was raised by the call above, so the third task filed is claimed by ses_3.
    c.Session = "ses_" + std::to_string(filed_);
    c.Agent = "alpha";
    c.Capacity = "available";
    auto claimed = Store().Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    return id;
  }
  // Alpha asks its keyed question on a task of its own and the owner
  // answers it from the app.
  void AnswerDeploy(const std::string& option) {
    const std::string task = Held();
    work::AskReq r;
    r.Task = task;
    // Must be the session that claimed the task in Held. Nothing is filed in between, so filed_
    // still gives the same name.
    r.Session = "ses_" + std::to_string(filed_);
    r.Question = "Where should this deploy go?";
    r.Kind = "one_of";
    r.Options = {{"prod", "production", "", ""}, {"staging", "staging", "", ""}};
    // The same key on a new task each time: this is what lets answers to separate tasks add up to
    // one run of identical answers.
    r.RuleKey = "deploy-target";
    auto q = Store().AskHuman(Context::Background(), std::move(r));
    ASSERT_TRUE(q) << q.error().text();
    work::AnswerReq a;
    a.Task = task;
    a.Via = "app";
    // Has to be one of the option ids offered above, "prod" or "staging", not their labels.
    a.Options = {option};
    auto done = Store().Answer(Context::Background(), a);
    ASSERT_TRUE(done) << done.error().text();
  }

  // One request line sent; the reply of that type echoing id.
  std::string Send(const std::string& line, const std::string& type, const std::string& id) {
    EXPECT_TRUE(c_->Send(line));
    auto got = ReadUntil(
        *c_,
        [&](std::string_view l) {
          // The type must be the line's first field and the id may stand anywhere after it, so
          // board updates and replies to other requests are read past.
          return l.starts_with(R"({"type":")" + type + "\"") && l.find(R"("id":")" + id + "\"") != l.npos;
        },
        60 * kSecond);
    EXPECT_TRUE(got) << line;
    // Without a matching line in 60 seconds the test is marked as failed and the caller gets an
    // empty string, which then fails to decode.
    return got.value_or("");
  }
  // Matches by prefix, since the rest of a log line may hold details the test does not fix.
  int RulesLogged(std::string_view starts) {
    std::lock_guard lock(log_mu_);
    int n = 0;
    for (const std::string& l : log_) n += l.starts_with(starts) ? 1 : 0;
    return n;
  }
  // Writes through the product's own encoder, so the daemon reads a file in its normal form. Tests
  // that need a malformed or newer file write the text themselves.
  void WriteRules(const work::Rules& doc) {
    auto bytes = work::EncodeRules(doc);
    ASSERT_TRUE(bytes) << bytes.error().text();
    kesh::testing::WriteFile(RulesPath(), *bytes);
  }

  std::unique_ptr<DaemonHarness> d_;
  std::optional<kesh::testing::SocketClient> c_;
  // Both pointers belong to the engine inside d_ and may not be used once that is gone.
  CountedWork* work_ = nullptr;
  work::SQLite* store_ = nullptr;  // the engine's, held by work_
  int filed_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The facts that a question from AnswerDeploy leads to; the first test compares them with the
// offer the daemon wrote itself.
work::RuleFacts DeployFacts() {
  return {"alpha", work::RepositoryKey(kRulesShop), "deploy-target", "one_of", {"prod", "staging"}};
}

// An offer as if three "staging" answers had been given, for tests that put offers in the file
// without answering any question. Only the id differs between calls, so a caller changes the facts
// when it needs a separate offer.
work::RuleOffer DeployOffer(std::string id, std::vector<std::string> answer = {"staging"}) {
  work::RuleOffer o;
  o.ID = std::move(id);
  o.Facts = DeployFacts();
  o.Repository = std::string(kRulesShop);
  o.Answer = std::move(answer);
  o.Times = 3;
  o.OfferedAt = FromCivil(2026, 8, 1, 9, 0);
  o.Login = "ana-gh";
  return o;
}

TEST_F(RulesDaemon, ThreeIdenticalAnswersMakeTheNextMaintainerPassWriteAnOffer) {
  ASSERT_NE(work_, nullptr);
  AnswerDeploy("staging");
  AnswerDeploy("staging");
  // Two identical answers are one short of the three an offer needs, so the pass reports no change
  // and does not create the file.
  EXPECT_FALSE(E().Rules().OfferPass(Now()));
  EXPECT_FALSE(std::filesystem::exists(RulesPath())) << "two answers make no offer and no file";

  AnswerDeploy("staging");
  // The maintainer's pass, woken by a mark, runs the offer pass first.
  E().Needs().MarkInteractive({"work"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The pass runs on the daemon's side, so the test can only wait for its file. It marks the work
  // again every 20 ms in case an earlier mark was taken up too soon, and gives up after 120
  // seconds.
  while (!std::filesystem::exists(RulesPath()) && std::chrono::steady_clock::now() < deadline) {
    E().Needs().MarkInteractive({"work"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(RulesPath()));

  const std::string text = RulesFileText(RulesPath());
  // Checks the bytes and not just the content: the version comes first, an empty rule list is
  // written out, and the file ends in a line feed.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n")) << text;
  EXPECT_NE(text.find("\n  \"rules\": [],\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  struct stat st{};
  ASSERT_EQ(::stat(RulesPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, so this says that only the
  // owner may read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto doc = work::LoadRules(d_->state());
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->Offers.size(), 1u);
  EXPECT_EQ(doc->Offers[0].Times, 3);
  // The offer has to carry the facts of the question itself, since a rule made from it is matched
  // on them.
  EXPECT_EQ(doc->Offers[0].Facts, DeployFacts());

  // Follows the same offer on to the form clients receive: the pass gives a view, and ScopeRulesOf
  // turns it into the wire block.
  std::shared_ptr<const engine::RulesView> view = E().Rules().PassWith(Now());
  ASSERT_TRUE(view);
  std::optional<wire::ScopeRules> block = places::ScopeRulesOf(view.get(), nullptr);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->note, "");
  EXPECT_EQ(block->offer_after, 3);
  ASSERT_EQ(block->offers.size(), 1u);
  EXPECT_EQ(block->offers[0].id, "O1");
  EXPECT_EQ(block->offers[0].times, 3);
  EXPECT_EQ(block->offers[0].agent, "alpha");
  EXPECT_EQ(block->offers[0].key, "deploy-target");
  EXPECT_EQ(block->offers[0].answer, std::vector<std::string>{"staging"});
  EXPECT_TRUE(block->rules.empty());
}

TEST_F(RulesDaemon, APassWithNothingNewReadsNoGroupsUntilTheFileChanges) {
  ASSERT_NE(work_, nullptr);
  for (int i = 0; i < 3; ++i) AnswerDeploy("staging");
  // The daemon's own maintainer may make the offer first; either way one is.
  (void)E().Rules().OfferPass(Now());
  auto made = work::LoadRules(d_->state());
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(made->Offers.size(), 1u);
  // Taken after the offer exists, because it is not known whether this test's pass or the
  // maintainer's read the groups. From here on only differences are compared.
  const int after_offer = work_->counted().groups.load();
  const std::string saved = RulesFileText(RulesPath());

  EXPECT_FALSE(E().Rules().OfferPass(Now()));
  EXPECT_FALSE(E().Rules().OfferPass(Now()));
  EXPECT_EQ(work_->counted().groups.load(), after_offer) << "the mark is equal: no group is read";
  EXPECT_EQ(RulesFileText(RulesPath()), saved);

  // A hand edit moves the document's fingerprint.
  auto doc = work::LoadRules(d_->state());
  ASSERT_TRUE(doc);
  // Changes the file but not the answers or the count, so the extra read can come only from the
  // document having changed.
  doc->Offers[0].Labels["staging"] = "the staging box";
  WriteRules(*doc);
  // The groups are read again, but the same three answers already have their offer, so there is
  // nothing to change and the pass returns false.
  EXPECT_FALSE(E().Rules().OfferPass(Now()));
  EXPECT_EQ(work_->counted().groups.load(), after_offer + 1);

  // So does a new keyed answer.
  AnswerDeploy("staging");
  // A fourth answer raises the offer, in this pass or the maintainer's.
  (void)E().Rules().OfferPass(Now());
  // One more read and not two, whoever comes first: the pass that sees the new answer moves the
  // mark, and the other one then finds it equal.
  EXPECT_EQ(work_->counted().groups.load(), after_offer + 2);
  auto raised = work::LoadRules(d_->state());
  ASSERT_TRUE(raised);
  // The fourth answer raises Times on the existing offer from 3 to 4; it does not add a second
  // offer.
  ASSERT_EQ(raised->Offers.size(), 1u);
  EXPECT_EQ(raised->Offers[0].Times, 4);
}

TEST_F(RulesDaemon, TheRulesRequestCarriesEachVerbAndAnswersAResentOneFromItsReceipt) {
  work::Rules doc;
  doc.Version = 1;
  doc.Owner = "ana-gh";
  doc.Offers.push_back(DeployOffer("O1"));
  work::RuleOffer again = DeployOffer("O2");
  // Ties this offer to rule R1, so accepting it wakes that rule and makes no new one. That is why
  // q3 sends "make" and expects "resumed R1".
  again.ResumeRule = "R1";
  doc.Offers.push_back(again);
  work::RuleOffer other = DeployOffer("O3");
  // Another key, so declining O3 in q4 leaves R1 and the two offers above alone.
  other.Facts.RuleKey = "release-channel";
  doc.Offers.push_back(other);
  WriteRules(doc);

  struct Case {
    std::string id, verb, offer, rule;
    bool ok;
    std::string rule_out, detail;
  };
  // The order counts, as each row starts from what the rows before it left. q1 makes R1, q2 pauses
  // it so that q3 can resume it through O2, q5 pauses it again so that q6 can resume it by name,
  // and q7 removes it.
  const std::vector<Case> cases = {
      {"q1", "make", "O1", "", true, "R1", "made rule R1 — it answers the next such question as it is asked"},
      {"q2", "pause", "", "R1", true, "R1", "paused R1 — the next such question is asked as usual"},
      {"q3", "make", "O2", "", true, "R1", "resumed R1 — it answers the next such question as it is asked"},
      {"q4", "decline", "O3", "", true, "", "declined — Kesh offers again after 3 more identical answers"},
      {"q5", "pause", "", "R1", true, "R1", "paused R1 — the next such question is asked as usual"},
      {"q6", "resume", "", "R1", true, "R1", "resumed R1 — it answers the next such question as it is asked"},
      {"q7", "remove", "", "R1", true, "R1",
       "removed R1 — it never fires again, and the answers it gave still name it"},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string line = R"({"type":"rules","verb":")" + c.verb + "\"";
    // An empty field is left out of the request altogether, not sent as an empty string.
    if (!c.offer.empty()) line += R"(,"offer":")" + c.offer + "\"";
    if (!c.rule.empty()) line += R"(,"rule":")" + c.rule + "\"";
    line += R"(,"id":")" + c.id + "\"}";
    const std::string got = Send(line, "rules_result", c.id);
    Result<wire::RulesResult> r = wire::DecodeLine<wire::RulesResult>(got);
    ASSERT_TRUE(r) << got;
    EXPECT_EQ(r->ok, c.ok) << got;
    EXPECT_EQ(r->verb, c.verb);
    EXPECT_EQ(r->rule, c.rule_out) << got;
    EXPECT_EQ(r->detail, c.detail) << got;
    // Keeps the raw reply to q1, to be compared byte for byte when that request is sent again.
    if (first.empty()) first = got;
  }
  auto now_doc = work::LoadRules(d_->state());
  ASSERT_TRUE(now_doc);
  EXPECT_TRUE(now_doc->Listed().empty()) << "the removed rule is not listed";
  EXPECT_TRUE(now_doc->OpenOffers().size() <= 1u);

  // The state after all seven verbs; both the unknown verb and the resent request have to leave it
  // as it is.
  const std::string before = RulesFileText(RulesPath());
  const std::string zap = Send(R"({"type":"rules","verb":"zap","rule":"R1","id":"z1"})", "rules_result", "z1");
  Result<wire::RulesResult> z = wire::DecodeLine<wire::RulesResult>(zap);
  ASSERT_TRUE(z) << zap;
  EXPECT_FALSE(z->ok);
  EXPECT_EQ(z->detail, "unknown rules verb \"zap\" — the verbs are make, decline, pause, resume and remove");
  EXPECT_EQ(RulesFileText(RulesPath()), before) << "an unknown verb writes nothing";

  // The first request again under its id: its own reply, and nothing made.
  EXPECT_EQ(Send(R"({"type":"rules","verb":"make","offer":"O1","id":"q1"})", "rules_result", "q1"), first);
  EXPECT_EQ(RulesFileText(RulesPath()), before);

  // A number where the verb should be fails while the line is decoded, before any verb is chosen.
  // The answer is then a general error line and not a rules_result, so Send, which waits for that
  // type, is not used.
  ASSERT_TRUE(c_->Send(R"({"type":"rules","verb":5,"id":"b1"})"));
  auto bad = ReadUntil(
      *c_, [](std::string_view l) { return l.find(R"("type":"error")") != l.npos; }, 60 * kSecond);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("bad request: "), std::string::npos) << *bad;
}

TEST_F(RulesDaemon, TroubledFilesAreShownNeverOverwrittenAndLoggedOnce) {
  work::Rules newer;
  newer.Version = 2;
  newer.Owner = "ana-gh";
  newer.Offers.push_back(DeployOffer("O1"));
  // Put together by hand around a normally encoded offer, so that only the version number is
  // unusual and the offer inside can still be read.
  std::string newer_text = "{\"version\": 2, \"owner\": \"ana-gh\", \"rules\": [], \"offers\": [";
  {
    auto o = json::Encode(DeployOffer("O1"));
    ASSERT_TRUE(o);
    newer_text += *o + "]}\n";
  }
  work::Rules theirs;
  theirs.Version = 1;
  // An ordinary, valid file apart from its owner, so a refusal can have no other cause.
  theirs.Owner = "bo-gh";
  theirs.Offers.push_back(DeployOffer("O1"));
  auto theirs_text = work::EncodeRules(theirs);
  ASSERT_TRUE(theirs_text);

  // note is what the view shows, request is how the reply's detail must begin, and log is how the
  // log line begins. An empty request means the detail is not compared; offers is how many the
  // view still shows.
  struct Case {
    std::string name, text, note, request, log;
    size_t offers;
  };
  // The three differ in what may be seen: nothing can be read from the first, the second hides its
  // offer from a different login, and the third shows its one offer although it may not be
  // changed.
  const std::vector<Case> cases = {
      {"unparsable", "{not json", "rules could not be read", "rules could not be read — nothing was changed: ",
       "rules: rules.json will not parse", 0},
      {"another owner's", *theirs_text,
       "standing rules on this machine belong to bo-gh; sign in as them to see or change them",
       "", "rules: the rules file belongs to bo-gh and ana-gh is signed in", 0},
      {"a newer version's", newer_text, "rules.json was written by a newer Kesh; this daemon will not change it",
       "", "rules: rules.json was written by a newer Kesh", 1},
  };
  // Enough answers for an offer, so the offer pass has something to write in every case. Its false
  // result below therefore shows that it held back, not that it had no work.
  for (int i = 0; i < 3; ++i) AnswerDeploy("staging");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kesh::testing::WriteFile(RulesPath(), c.text);
    // The view is built three times over the same file: the note must be there each time, but the
    // log line must come only once.
    for (int b = 0; b < 3; ++b) {
      std::shared_ptr<const engine::RulesView> view = E().Rules().PassWith(Now());
      ASSERT_TRUE(view);
      std::optional<wire::ScopeRules> block = places::ScopeRulesOf(view.get(), nullptr);
      ASSERT_TRUE(block);
      EXPECT_EQ(block->note, c.note);
      EXPECT_EQ(block->offer_after, 3);
      EXPECT_EQ(block->offers.size(), c.offers);
      EXPECT_FALSE(E().Rules().OfferPass(Now()));
    }
    // Each case has its own prefix, so lines logged for earlier cases are not counted.
    EXPECT_EQ(RulesLogged(c.log), 1) << "one line across three builds";
    // A fresh id for each case; with a repeated one the earlier case's receipt could answer.
    const std::string id = "t" + std::to_string(++n);
    const std::string got =
        Send(R"({"type":"rules","verb":"decline","offer":"O1","id":")" + id + "\"}", "rules_result", id);
    // Decline would have to write the file, so a refusal is expected even where the offer is on
    // show.
    Result<wire::RulesResult> r = wire::DecodeLine<wire::RulesResult>(got);
    ASSERT_TRUE(r) << got;
    EXPECT_FALSE(r->ok);
    if (!c.request.empty()) {
      EXPECT_TRUE(r->detail.starts_with(c.request)) << r->detail;
    }
    EXPECT_EQ(RulesFileText(RulesPath()), c.text) << "the file is untouched";
  }
}

// Uses no harness: the engine gets only an index and a price file, and its methods are called
// directly. It fixes what callers get when there is no rules file or work store: refusals in
// words, and no view.
TEST(RulesDaemonWithoutState, TheRequestSaysNoRulesAreKeptAndBuildsCarryNone) {
  kesh::testing::TempDir dir;
  config::Config cfg;
  cfg.Index = dir.Sub("index.gob");
  cfg.Prices = dir.Sub("prices.toml");
  auto e = engine::Engine::New(cfg);
  wire::RulesRequest req;
  req.verb = "make";
  req.offer = "O1";
  wire::RulesResult r = e->Rules().Verb(req, Now());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "this daemon keeps no standing rules");
  // A refusal still echoes the offer it was asked about, so the client can match the two.
  EXPECT_EQ(r.offer, "O1");
  // A null view here means that the build carries no rules at all, unlike the troubled files
  // above, which give a view with a note.
  EXPECT_FALSE(e->Rules().PassWith(Now()));
  EXPECT_FALSE(e->Rules().OfferPass(Now()));
  wire::WorkFoldDismissRequest dismiss;
  dismiss.suggestion = 2;
  wire::WorkFoldDismissResult no_store = e->Needs().WorkFoldDismiss(dismiss, nullptr);
  EXPECT_FALSE(no_store.ok);
  // Names the missing work store, not the missing rules: folds are kept in the store.
  EXPECT_EQ(no_store.sentence, "this daemon keeps no work store — nothing was changed");
  (void)e->Close();
}

// Four standing suggestions in the shop: 1 and 3 and 4 folds, 2 a related
// group.
class FoldDaemon : public RulesDaemon {
 protected:
  // Files eight tasks and puts four suggestions over them in one call. The tests use the numbers 1
  // to 4, which follow the order of the list below, so it has to run once and before anything else
  // makes suggestions.
  void Suggest() {
    for (int i = 0; i < 8; ++i) tasks_.push_back(Filed());
    // The label defaults to the one used for folds; members of the related group pass their own.
    auto member = [](const std::string& task, const std::string& label = "same_fix") {
      return work::SuggestionMember{task, "alpha", label, "", "both fix " + task, "", 0.9};
    };
    auto sugg = [](const std::string& kind, const std::string& survivor, std::vector<work::SuggestionMember> m) {
      work::Suggestion s;
      s.Kind = kind;
      s.Survivor = survivor;
      s.Members = std::move(m);
      return s;
    };
    // A fold names the task that survives, while a related group has none. tasks_[3] is in both 2
    // and 4, so dismissing fold 4 touches a task that group 2 also holds.
    const std::vector<work::Suggestion> made = {
        sugg("fold", tasks_[0], {member(tasks_[1]), member(tasks_[2])}),
        sugg("related", "", {member(tasks_[3], "related"), member(tasks_[4], "related")}),
        sugg("fold", tasks_[5], {member(tasks_[6])}),
        sugg("fold", tasks_[7], {member(tasks_[3])}),
    };
    // The test writes through the store's sweep capability, so no sweep has to run to produce
    // these suggestions.
    auto st = Store().Capabilities().sweep->ReplaceSuggestions(Context::Background(), kRulesShop, "sw1", made, {}, {});
    ASSERT_TRUE(st) << st.error().text();
  }
  std::vector<std::string> tasks_;
};

TEST_F(FoldDaemon, AFoldCardIsCarriedOutOrRefusedOverTheSocket) {
  ASSERT_NE(work_, nullptr);
  Suggest();
  // A second connection takes the board updates, so they stay apart from the replies that Send
  // reads on c_.
  auto sub = d_->Connect();
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Send(R"({"type":"subscribe","topics":["work"]})"));
  // tasks_[0] is the survivor of suggestion 1 alone, so this text on a board stands for that card
  // and no other.
  const std::string card = R"("survivor":")" + tasks_[0] + "\"";
  // A board built since the suggestions were made shows the card.
  E().Needs().MarkInteractive({"work"});
  auto shown = ReadUntil(
      *sub, [&](std::string_view l) { return l.find(R"("work")") != l.npos && l.find(card) != l.npos; },
      120 * kSecond);
  // The card has to be seen first; without this, a board that never had it would pass the last
  // check.
  ASSERT_TRUE(shown) << "the card shows before the fold";

  // tasks_[5] belongs to suggestion 3, so it cannot be the target of fold 1. The reply names it in
  // task, so the user sees which id was wrong.
  const std::string refused = Send(R"({"type":"work_fold","suggestion":1,"into":")" + tasks_[5] + R"(","id":"f1"})",
                                   "work_fold_result", "f1");
  Result<wire::WorkFoldResult> r = wire::DecodeLine<wire::WorkFoldResult>(refused);
  ASSERT_TRUE(r) << refused;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->suggestion, 1);
  EXPECT_EQ(r->task, tasks_[5]) << refused;
  EXPECT_FALSE(r->sentence.empty());
  {
    // Asks the store itself, because the refusal alone would not show that the suggestion was left
    // standing.
    auto standing = Store().Capabilities().suggestions->StandingSuggestion(Context::Background(), 1);
    ASSERT_TRUE(standing) << "a refused fold changes nothing: " << standing.error().text();
  }

  // With no target given, the suggestion's own survivor is used: tasks_[1] and tasks_[2] are
  // folded into tasks_[0]. The new id f2 keeps it apart from the refused request.
  const std::string done = Send(R"({"type":"work_fold","suggestion":1,"id":"f2"})", "work_fold_result", "f2");
  r = wire::DecodeLine<wire::WorkFoldResult>(done);
  ASSERT_TRUE(r) << done;
  EXPECT_TRUE(r->ok) << done;
  EXPECT_EQ(r->into, tasks_[0]);
  EXPECT_EQ(r->folded, (std::vector<std::string>{tasks_[1], tasks_[2]}));
  EXPECT_FALSE(r->sentence.empty());
  EXPECT_EQ(done.find("listed_blockers"), std::string::npos) << "the store's blockers are not carried";

  // The next board no longer shows the card.
  auto board = ReadUntil(
      *sub,
      [&](std::string_view l) { return testing::IsUpdate(l, "work") && l.find(card) == l.npos; },
      120 * kSecond);
  EXPECT_TRUE(board) << "a work publication without the folded card";
}

TEST_F(FoldDaemon, ADismissalIsAnsweredOnceAndARelatedGroupIsNotDismissed) {
  ASSERT_NE(work_, nullptr);
  Suggest();
  // Suggestion 4 is the fold of tasks_[3] into tasks_[7]. The raw reply is kept for comparison
  // with the resent request.
  const std::string first =
      Send(R"({"type":"work_fold_dismiss","suggestion":4,"id":"d1"})", "work_fold_dismiss_result", "d1");
  Result<wire::WorkFoldDismissResult> r = wire::DecodeLine<wire::WorkFoldDismissResult>(first);
  ASSERT_TRUE(r) << first;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->sentence,
            "Not the same — suggestion 4 was dismissed, and its tasks will not be suggested as one fold again.");

  // Resent under its id: the receipt written with the dismissal answers.
  EXPECT_EQ(Send(R"({"type":"work_fold_dismiss","suggestion":4,"id":"d1"})", "work_fold_dismiss_result", "d1"),
            first);

  // The same dismissal under a new id has no receipt, so it reaches the store, which no longer has
  // the suggestion standing and refuses.
  const std::string second =
      Send(R"({"type":"work_fold_dismiss","suggestion":4,"id":"d2"})", "work_fold_dismiss_result", "d2");
  r = wire::DecodeLine<wire::WorkFoldDismissResult>(second);
  ASSERT_TRUE(r) << second;
  EXPECT_FALSE(r->ok);
  auto standing = Store().Capabilities().suggestions->StandingSuggestion(Context::Background(), 4);
  ASSERT_FALSE(standing);
  // The wording is read from the store and not written out here, so the test holds the daemon to
  // passing it on unchanged.
  EXPECT_EQ(r->sentence, standing.error().text()) << "the store's own refusal";

  // Number 2 exists and is standing, so the refusal is about its kind: a dismissal applies only to
  // folds.
  const std::string related =
      Send(R"({"type":"work_fold_dismiss","suggestion":2,"id":"d3"})", "work_fold_dismiss_result", "d3");
  r = wire::DecodeLine<wire::WorkFoldDismissResult>(related);
  ASSERT_TRUE(r) << related;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->sentence, "suggestion 2 is a related group, not a suggested fold. Nothing was changed.");
  EXPECT_TRUE(Store().Capabilities().suggestions->StandingSuggestion(Context::Background(), 2)) << "the related group stays";
}

}  // namespace
}  // namespace kesh::daemon
