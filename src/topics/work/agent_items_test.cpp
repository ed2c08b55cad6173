// The inbox items of agent rows over hand-made board, session and output
// records: which row and entry takes each item, the counts and tier, the
// order, and that each build removes what no longer applies.
#include "topics/work/agent_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace kesh::topics::work::agent_items_test {
namespace {

const std::string kShop = "remote:github.com/acme/shop";
const std::string kDocs = "remote:github.com/acme/docs";
// A fixed noon as base keeps every time in these tests independent of the clock: At(5) is 12:05,
// and a larger argument is later.
const Time kT0 = FromCivil(2026, 5, 1, 12, 0, 0);
Time At(int minutes) { return kT0 + minutes * kMinute; }

// An empty repo leaves the repository unset, which is how the tests make an entry without one. The
// name is what follows the last slash, so kShop gives "shop".
wire::AgentRepository Entry(const std::string& repo, std::vector<std::string> sessions) {
  wire::AgentRepository e;
  if (!repo.empty()) e.repository = wire::RepositoryRef{.id = repo, .name = repo.substr(repo.rfind('/') + 1)};
  e.sessions = std::move(sessions);
  return e;
}

// The agent's name is cut from the id after its first underscore, so "agt_builder" gives
// "builder". With no definition passed the field stays unset, and the cases where the definition
// decides do not apply.
wire::FlowchartRow Row(const std::string& id, std::vector<wire::AgentRepository> entries,
                       const std::string& definition = "") {
  wire::FlowchartRow r;
  r.id = id;
  r.agent = id.substr(id.find('_') + 1);
  r.repositories = std::move(entries);
  if (!definition.empty()) r.definition_repository = wire::RepositoryName{.id = definition, .name = "def"};
  return r;
}

// A question built here has no answer and is not marked lost, so it counts as open until a test
// sets one of those. Without agent_id, its session alone can place it.
wire::Question Q(const std::string& id, const std::string& task, const std::string& text, const std::string& session,
                 Time asked, const std::string& agent_id = "") {
  wire::Question q;
  q.id = id;
  q.task = task;
  q.question = text;
  q.session = session;
  q.asked_at = asked;
  q.agent_id = agent_id;
  return q;
}

// The words and the signal sit in the evidence of the status. They decide whether the session
// becomes a blocked item: the words are compared with what a plan gate asked, and the signal can
// rule it out.
wire::Session Waiting(const std::string& id, const std::string& words, Time since, const std::string& signal = "") {
  wire::Session s;
  s.id = id;
  s.status.state = "waiting";
  s.status.since = since;
  s.status.evidence.rare.Edit().question = words;
  s.status.evidence.rare.Edit().signal = signal;
  return s;
}

// The title is left unset so that the ref has to stand in for it, and in_review is set because an
// output without it yields no item. Repositories are kept as spelled, blanks and duplicates
// included, so the tests can check how they are keyed.
wire::Output Review(const std::string& id, const std::string& agent, Time created, std::vector<std::string> repos) {
  wire::Output o;
  o.id = id;
  o.agent = agent;
  o.kind = "document";
  o.ref = "docs/" + id + ".md";
  o.resolved_path = "/src/shop/docs/" + id + ".md";
  o.created_at = created;
  o.in_review = true;
  for (const std::string& r : repos) o.repositories.push_back(wire::RowRepository{.id = r});
  return o;
}

// Each item becomes "kind id" in stored order, so one comparison checks membership, order and
// duplicates together.
std::vector<std::string> Kinds(const wire::AgentRepository& e) {
  std::vector<std::string> out;
  for (const wire::AgentInboxItem& i : e.items) out.push_back(i.kind + " " + i.id);
  return out;
}

// Takes the repository from the items a call returns, not from the entries, so a test can see
// which entry's spelling was reported.
std::vector<std::string> Repos(const std::vector<places::agentItem>& items) {
  std::vector<std::string> out;
  for (const places::agentItem& i : items) out.push_back(i.repository);
  return out;
}

// One builder agent on the shop board with two tasks, a fold of T-2 into T-1.
wire::Work Board(std::vector<wire::Question> questions) {
  // The agent holds T-1 and T-2, which is how a fold finds its row: a survivor of T-1 leads to the
  // builder, while T-9 leads to nobody.
  wire::Work w;
  wire::WorkAgent a;
  a.agent_id = "agt_builder";
  a.agent = "builder";
  a.repository = kShop;
  a.tasks.push_back(wire::WorkTask{.id = "T-1"});
  a.tasks.push_back(wire::WorkTask{.id = "T-2"});
  a.questions = std::move(questions);
  w.agents.push_back(std::move(a));
  return w;
}

// The board as a build holds it: shared, so the items can refer into it.
std::shared_ptr<const wire::Work> Shared(const wire::Work& w) { return std::make_shared<const wire::Work>(w); }

TEST(AgentItems, OneEntryWithEveryKindListsThemInOrderWithCountsAndTier) {
  std::vector<wire::FlowchartRow> rows = {Row("agt_builder", {Entry(kShop, {"ses_a", "ses_b", "ses_c"})}, kShop)};
  // The later question comes first here, so the expected q-1 before q-2 can come about only by
  // sorting on the time asked.
  wire::Work w = Board({Q("q-2", "T-1", "Which cache?", "ses_a", At(20)), Q("q-1", "T-2", "Which store?", "ses_b", At(10))});
  w.fold_suggestions.push_back(wire::FoldSuggestion{.id = 7, .repository = kShop, .survivor = "T-1"});
  wire::Sessions ses;
  // ses_a and ses_b have questions on the board while ses_c has none, so ses_c is the one to show
  // as blocked.
  ses.sessions = {Waiting("ses_c", "May I push?", At(5))};

  const reviewItems reviews = reviewItemsByAgent({Review("out_1", "agt_builder", At(1), {kShop})}, {});
  // Reviews are placed before the waiting items here, yet the review must end up last in the
  // entry: the second call has to put the whole list in order, not just append to it.
  std::vector<places::agentItem> to_review = attributeAgentReviews(rows[0], "agt_builder", &reviews);
  std::vector<places::agentItem> waiting = attributeAgentWaitingAsked(rows, Shared(w), &ses, nullptr);
  // The tier is read from the finished counts, so this runs after both kinds have been placed.
  attachAgentTiers(rows);

  const wire::AgentRepository& e = rows[0].repositories[0];
  EXPECT_EQ(e.tier, "waiting");
  // Two questions, one blocked session and one fold make 4; the review is counted apart.
  EXPECT_EQ(e.waiting, 4);
  EXPECT_EQ(e.reviews, 1);
  EXPECT_EQ(Kinds(e), (std::vector<std::string>{"question q-1", "question q-2", "blocked ses_c", "fold 7",
                                                "review out_1"}));
  // Four returned items, one for each waiting item, all carrying the repository of the entry that
  // took them.
  EXPECT_EQ(Repos(waiting), (std::vector<std::string>(4, kShop)));
  EXPECT_EQ(Repos(to_review), (std::vector<std::string>{kShop}));
  const wire::AgentInboxItem& blocked = e.items[2];
  EXPECT_EQ(blocked.session, "ses_c");
  EXPECT_EQ(blocked.asked, "May I push?");
  EXPECT_EQ(blocked.since, At(5));
  // The assert stops the test before the next line would dereference an empty fold.
  ASSERT_TRUE(e.items[3].fold);
  EXPECT_EQ(e.items[3].fold->survivor, "T-1");
  const wire::AgentInboxItem& review = e.items[4];
  EXPECT_EQ(review.output_kind, "document");
  EXPECT_EQ(review.title, "docs/out_1.md") << "the ref stands in for an empty title";
  EXPECT_EQ(review.location, "/src/shop/docs/out_1.md");
  EXPECT_EQ(review.agent, "agt_builder");

  // Two reviews list newest first; with no waiting left the tier is review.
  const reviewItems two = reviewItemsByAgent(
      {Review("out_1", "agt_builder", At(1), {kShop}), Review("out_2", "agt_builder", At(30), {kShop})}, {});
  // The rows still hold the items of the first build. This call must drop the old out_1 before it
  // places the new pair, or out_1 would be listed twice.
  attributeAgentReviews(rows[0], "agt_builder", &two);
  // With neither board nor sessions there is nothing to place, but the questions, the blocked
  // session and the fold of the earlier build must still go.
  attributeAgentWaitingAsked(rows, nullptr, nullptr, nullptr);
  attachAgentTiers(rows);
  EXPECT_EQ(Kinds(rows[0].repositories[0]), (std::vector<std::string>{"review out_2", "review out_1"}));
  EXPECT_EQ(rows[0].repositories[0].waiting, 0);
  EXPECT_EQ(rows[0].repositories[0].tier, "review");
}

TEST(AgentItems, AQuestionIsPlacedOnceFromItsLiveCopy) {
  std::vector<wire::FlowchartRow> rows = {Row("agt_builder", {Entry(kShop, {"ses_a", "ses_b"})})};
  // The same id appears among the agent's questions and in live_questions. The prepared line is
  // set on the live one alone, so it shows which copy was used.
  wire::Question live = Q("q-5", "T-1", "Ship it?", "ses_a", At(3));
  live.prepared_line = "the live copy";
  // Five open records, counting the live copy, come down to three items: both q-5 records become
  // one, the two equal questions of ses_a become one, and the same words in ses_b stay separate.
  wire::Work w = Board({Q("q-5", "T-1", "Ship it?", "ses_a", At(3)),
                        // No id: the task and the words are the key, per session.
                        Q("", "T-2", "Rebase?", "ses_a", At(4)), Q("", "T-2", "Rebase?", "ses_a", At(4)),
                        Q("", "T-2", "Rebase?", "ses_b", At(5))});
  w.live_questions.push_back(live);
  // Neither an answered nor a lost question is open.
  w.agents[0].questions.push_back(Q("q-7", "T-1", "Answered?", "ses_a", At(1)));
  w.agents[0].questions.back().answer = wire::QuestionAnswer{.by = "me", .words = "yes"};
  w.agents[0].questions.push_back(Q("q-8", "T-1", "Lost?", "ses_a", At(1)));
  w.agents[0].questions.back().lost = true;
  // Shared only now, after the answered and lost questions were added, because sharing takes a
  // copy.
  std::shared_ptr<const wire::Work> board = Shared(w);
  std::vector<places::agentItem> placed = attributeAgentWaitingAsked(rows, board, nullptr, nullptr);
  attachAgentTiers(rows);
  const wire::AgentRepository& e = rows[0].repositories[0];
  // A question without an id is listed under its task, which is why T-2 appears twice, once for
  // each session.
  EXPECT_EQ(Kinds(e), (std::vector<std::string>{"question q-5", "question T-2", "question T-2"}));
  // The item refers to the board's own question, and keeps the board alive.
  EXPECT_EQ(e.items[0].question.get(), &board->live_questions[0]);
  // The count covers this local pointer and the ones held by items. Resetting the local one must
  // lower it by exactly one, which shows that the item shares ownership of the whole board and not
  // of a copied question.
  const long held = board.use_count();
  board.reset();
  EXPECT_EQ(e.items[0].question.use_count(), held - 1);
  EXPECT_EQ(e.waiting, 3);
  EXPECT_EQ(placed.size(), 3u);
  ASSERT_TRUE(e.items[0].question);
  EXPECT_EQ(e.items[0].question->prepared_line, "the live copy");
  EXPECT_EQ(e.items[1].question->session, "ses_a");
  EXPECT_EQ(e.items[2].question->session, "ses_b");
}

TEST(AgentItems, ASessionWaitingOnTheOwnerIsBlockedOnlyWhenNothingElseSpeaksForIt) {
  planview::gateAsks gate;
  // The doubled space here and the different case in the matching example below show that the
  // words are compared without regard to case or to the amount of spacing.
  gate.bySession["ses_w"].push_back({"Is the  design right?", false});
  struct Case {
    std::string name;
    wire::Session session;
    bool asked_on_board;
    const planview::gateAsks* asks;
    std::vector<std::string> want;
  } cases[] = {
      {"waits", Waiting("ses_w", "May I push?", At(1)), false, nullptr, {"blocked ses_w"}},
      {"also asked on the board", Waiting("ses_w", "May I push?", At(1)), true, nullptr, {"question q-1"}},
      {"held by a permission prompt", Waiting("ses_w", "Run rm?", At(1), "permission_prompt"), false, nullptr, {}},
      {"a plan gate asked it", Waiting("ses_w", "is the design RIGHT?", At(1)), false, &gate, {}},
      {"a plan gate asked something else", Waiting("ses_w", "May I push?", At(1)), false, &gate, {"blocked ses_w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are rebuilt for each case, so an item can come only from the case being run.
    std::vector<wire::FlowchartRow> rows = {Row("agt_builder", {Entry(kShop, {"ses_w"})})};
    wire::Work w = Board({});
    // This question comes from the same session that is waiting. The question then stands for it,
    // and no blocked item is added beside it.
    if (c.asked_on_board) w.agents[0].questions.push_back(Q("q-1", "T-1", "Which cache?", "ses_w", At(2)));
    wire::Sessions ses;
    ses.sessions = {c.session};
    attributeAgentWaitingAsked(rows, Shared(w), &ses, c.asks);
    EXPECT_EQ(Kinds(rows[0].repositories[0]), c.want);
    // The count must agree with the list in each case, so a session that is left out adds nothing:
    // the permission prompt gives an empty list and 0.
    EXPECT_EQ(rows[0].repositories[0].waiting, static_cast<int64_t>(c.want.size()));
  }
}

TEST(AgentItems, AQuestionGoesToTheRowOfItsSessionElseToTheRowItNames) {
  // Three situations in one board: a row that lists the session, a row that can be reached by name
  // alone, and a row whose single entry has no repository.
  std::vector<wire::FlowchartRow> rows = {
      Row("agt_builder", {Entry(kShop, {"ses_x"})}),
      Row("agt_tester", {Entry(kShop, {})}),
      Row("agt_writer", {Entry("", {"ses_y"})}),
  };
  wire::Work w = Board({
      Q("q-1", "T-1", "Mine?", "ses_x", At(1), "agt_tester"),      // its session is the builder's
      Q("q-2", "T-1", "Yours?", "ses_free", At(2), " agt_tester "),  // on no row: named, trimmed
      Q("q-3", "T-1", "Lost?", "ses_free", At(3), "agt_writer"),     // named row has no repository
  });
  std::vector<places::agentItem> placed = attributeAgentWaitingAsked(rows, Shared(w), nullptr, nullptr);
  EXPECT_EQ(Kinds(rows[0].repositories[0]), (std::vector<std::string>{"question q-1"}));
  EXPECT_EQ(Kinds(rows[1].repositories[0]), (std::vector<std::string>{"question q-2"}));
  // q-3 names agt_writer, but a question placed by name needs an entry with a repository. It is
  // dropped rather than handed to another row.
  EXPECT_TRUE(rows[2].repositories[0].items.empty());
  EXPECT_EQ(rows[2].repositories[0].waiting, 0);
  // Just q-1 and q-2 are returned; a question that found no entry is missing from the result as
  // well.
  EXPECT_EQ(placed.size(), 2u);
}

TEST(AgentItems, TheDefinitionRepositoryTakesWhatSeveralEntriesCouldTake) {
  // Both entries list the session; the definition's entry takes the item.
  std::vector<wire::FlowchartRow> rows = {
      Row("agt_builder", {Entry(kDocs, {"ses_a"}), Entry("REMOTE:github.com/Acme/Shop", {"ses_a"})}, kShop)};
  wire::Work w = Board({Q("q-1", "T-1", "Which cache?", "ses_a", At(1))});
  // No entry has the cart repository, so the fold falls back to the entry of the definition's
  // repository.
  w.fold_suggestions.push_back(wire::FoldSuggestion{.id = 4, .repository = "remote:github.com/acme/cart", .survivor = "T-1"});
  std::vector<places::agentItem> placed = attributeAgentWaitingAsked(rows, Shared(w), nullptr, nullptr);
  EXPECT_TRUE(rows[0].repositories[0].items.empty());
  EXPECT_EQ(Kinds(rows[0].repositories[1]), (std::vector<std::string>{"question q-1", "fold 4"}));
  // The definition is matched to its entry regardless of case, and the returned items carry the
  // entry's own spelling, not the spelling of the definition or of the fold.
  EXPECT_EQ(Repos(placed), (std::vector<std::string>(2, "REMOTE:github.com/Acme/Shop")));

  // No definition: a fold that matches no entry goes to the first entry with a repository.
  std::vector<wire::FlowchartRow> bare = {Row("agt_builder", {Entry("", {"ses_a"}), Entry(kDocs, {}), Entry(kShop, {})})};
  attributeAgentWaitingAsked(bare, Shared(w), nullptr, nullptr);
  EXPECT_EQ(Kinds(bare[0].repositories[1]), (std::vector<std::string>{"fold 4"}));
  EXPECT_EQ(Kinds(bare[0].repositories[0]), (std::vector<std::string>{"question q-1"}));
  // A fold of a survivor no agent holds goes nowhere.
  w.fold_suggestions[0].survivor = "T-9";
  // The board is shared anew, so the changed survivor is seen. The fold placed by the previous
  // call must vanish, as no agent holds T-9.
  attributeAgentWaitingAsked(bare, Shared(w), nullptr, nullptr);
  EXPECT_TRUE(bare[0].repositories[1].items.empty());
}

TEST(AgentItems, ReviewsGoOnlyToEntriesOfTheirRepositories) {
  wire::Output elsewhere = Review("out_1", "agt_builder", At(1), {kDocs});
  wire::Output by_session = Review("out_2", "", At(2), {"remote:github.com/acme/SHOP", kShop, ""});
  // With no agent of its own, this output can reach the builder only through the session map
  // passed below.
  by_session.agent.reset();
  by_session.session = "ses_a";
  wire::Output not_in_review = Review("out_3", "agt_builder", At(3), {kShop});
  not_in_review.in_review.reset();
  wire::Output nobody = Review("out_4", "", At(4), {kShop});
  // Of the four outputs two yield items: out_1 by its agent and out_2 by its session. out_3 is not
  // in review, and out_4 has neither an agent nor a session that leads to one.
  const reviewItems items = reviewItemsByAgent({elsewhere, by_session, not_in_review, nobody}, {{"ses_a", "agt_builder"}});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items.at("agt_builder").size(), 2u);
  // The three repositories of out_2 shrink to one: the first two share a key, so the first
  // spelling stays, and the empty one is dropped.
  EXPECT_EQ(items.at("agt_builder")[1].where, (std::vector<std::string>{"remote:github.com/acme/SHOP"}));

  std::vector<wire::FlowchartRow> rows = {Row("agt_builder", {Entry(kShop, {})})};
  // The agent id is trimmed before the lookup. out_1 belongs to the builder too, but its
  // repository is kDocs and this row has no entry for that, so it is not placed.
  std::vector<places::agentItem> placed = attributeAgentReviews(rows[0], " agt_builder ", &items);
  EXPECT_EQ(Kinds(rows[0].repositories[0]), (std::vector<std::string>{"review out_2"}));
  EXPECT_EQ(rows[0].repositories[0].reviews, 1);
  EXPECT_EQ(Repos(placed), (std::vector<std::string>{kShop}));

  // Every build removes what it owns first, even when it places nothing;
  // the items of other kinds keep their places.
  rows[0].repositories[0].items.insert(rows[0].repositories[0].items.begin(), wire::AgentInboxItem{.kind = "note", .id = "n"});
  EXPECT_TRUE(attributeAgentReviews(rows[0], "agt_builder", nullptr).empty());
  EXPECT_EQ(Kinds(rows[0].repositories[0]), (std::vector<std::string>{"note n"}));
  EXPECT_EQ(rows[0].repositories[0].reviews, 0);
  attachAgentTiers(rows);
  // The note stays in the list but gives no tier, since the tier rests on waiting items and
  // reviews.
  EXPECT_EQ(rows[0].repositories[0].tier, "");
}

// A review goes to the entry of one of its repositories by key: trimmed
// and in lower case, letters beyond ASCII too; an output's repositories are
// told apart by that key as well, the first spelling kept.
TEST(AgentItems, AReviewFindsItsEntryByRepositoryKey) {
  // The accented name tests two things: that lowering the case reaches letters outside ASCII, and
  // that é and e stay different letters.
  const std::string cafe = "remote:github.com/acme/caf\u00e9";
  struct Case {
    std::string where;
    int entry;  // -1: on no entry
  };
  // "shops" and "sho" are there to rule out a prefix match in either direction: the whole key has
  // to be equal.
  const std::vector<Case> cases = {
      {" REMOTE:github.com/Acme/Shop ", 0},
      {"remote:github.com/acme/shops", -1},
      {"remote:github.com/acme/sho", -1},
      {"REMOTE:github.com/Acme/CAF\u00c9", 1},
      {"remote:github.com/acme/cafe", -1},
  };
  for (const Case& c : cases) {
    const reviewItems items = reviewItemsByAgent({Review("out_1", "agt_builder", At(1), {c.where})}, {});
    std::vector<wire::FlowchartRow> rows = {Row("agt_builder", {Entry(kShop, {}), Entry(cafe, {})})};
    attributeAgentReviews(rows[0], "agt_builder", &items);
    // Both entries are checked, so a review that lands on the wrong entry, or on two at once,
    // fails as well.
    for (int e = 0; e < 2; ++e) EXPECT_EQ(rows[0].repositories[e].reviews, e == c.entry ? 1 : 0) << c.where << " entry " << e;
  }
  const reviewItems items =
      reviewItemsByAgent({Review("out_2", "agt_builder", At(2), {cafe, " REMOTE:github.com/acme/CAF\u00c9", "  ", kShop})}, {});
  EXPECT_EQ(items.at("agt_builder")[0].where, (std::vector<std::string>{cafe, kShop}));
}

TEST(AgentItems, OrderWithinAKind) {
  // Each kind keeps its time in a different field, so the helper sets the one that fits. Leaving
  // out the time makes it zero, and a zero time sorts after the known times of its kind.
  auto item = [](std::string kind, std::string id, Time t = Time{}) {
    wire::AgentInboxItem i{.kind = kind, .id = id};
    if (kind == "question") i.question = std::make_shared<const wire::Question>(Q(id, "T-1", "?", "s", t));
    if (kind == "blocked") i.since = t;
    if (kind == "review") i.created_at = t;
    // The fold's number is read from the id text, so 9 and 10 compare as numbers; as text, "10"
    // would come first.
    if (kind == "fold") i.fold = wire::FoldSuggestion{.id = std::stoi(id)};
    return i;
  };
  // The input is shuffled across kinds. "other" is a kind without a place of its own and must sort
  // behind all the rest, and q-a and q-b share a time so that the id has to decide.
  std::vector<wire::AgentInboxItem> items = {
      item("other", "a"),          item("review", "r-old", At(1)), item("question", "q-none"),
      item("fold", "10"),          item("question", "q-b", At(5)), item("question", "q-a", At(5)),
      item("fold", "9"),           item("blocked", "ses_2", At(2)), item("blocked", "ses_1"),
      item("review", "r-new", At(9)), item("question", "q-first", At(1)),
  };
  orderAgentItems(items);
  std::vector<std::string> got;
  for (const wire::AgentInboxItem& i : items) got.push_back(i.id);
  EXPECT_EQ(got, (std::vector<std::string>{"q-first", "q-a", "q-b", "q-none", "ses_2", "ses_1", "9", "10", "r-new",
                                           "r-old", "a"}))
      << "equal times by id, folds by number (9 before 10), reviews newest first";
}

TEST(AgentItems, NoRowsChangeNothing) {
  std::vector<wire::FlowchartRow> rows;
  // The question names an agent, yet without rows there is nothing to place it on, and the result
  // must be empty rather than fail.
  wire::Work w = Board({Q("q-1", "T-1", "?", "ses_a", At(1), "agt_builder")});
  EXPECT_TRUE(attributeAgentWaitingAsked(rows, Shared(w), nullptr, nullptr).empty());
  attachAgentTiers(rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(withoutItems({}, {"question"}).empty());
  // The row has an entry with a repository, but with nothing given to match it the answer is -1,
  // not the first entry.
  EXPECT_EQ(attributeToEntry(Row("agt_builder", {Entry(kShop, {})}), {}), -1);
}

}  // namespace
}  // namespace kesh::topics::work::agent_items_test
