// The stored bytes of every record kind, written by hand from the record
// tables: the store compares these bytes to skip unchanged writes, so any
// drift in member order or omission must show here.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"
#include "outputs/state/testing/values.h"

namespace kesh::outputs {
namespace {

using std::chrono::milliseconds;

// The 250 ms must print as .25, not .250, which checks that the fraction is trimmed. kT2 falls on
// a whole second and prints no fraction at all.
const Time kT = FromCivil(2026, 5, 1, 9, 30, 0) + milliseconds(250);
const Time kT2 = FromCivil(2026, 5, 2, 10, 0, 0);
// Macros, because adjacent string literals join at compile time: TS can sit between two raw
// strings in the expected bytes. TS and TS2 must be kept in step with kT and kT2 by hand.
#define TS "2026-05-01T09:30:00.25Z"
#define TS2 "2026-05-02T10:00:00Z"
#define ZT "0001-01-01T00:00:00Z"

// Wraps a record as shelves hold it, behind a shared pointer to const. Shelves of plain values and
// lists build their ShelfValue directly instead.
template <class R>
ShelfValue V(R r) {
  return ShelfValue(std::make_shared<const R>(std::move(r)));
}

// One round trip to check: value must encode to exactly bytes, and bytes must decode to back, or
// to value when back is empty.
struct Row {
  std::string what;
  std::string shelf;
  ShelfValue value;
  std::string bytes;
  // What reading the bytes gives, when it differs from value (members that
  // are never written).
  std::optional<ShelfValue> back;
};

// Builds the whole table of cases. Several kinds have more than one row, mostly to pin what is
// written when members are empty, absent or false.
std::vector<Row> Rows() {
  std::vector<Row> rows;

  Announced a;
  a.ID = "out_1";
  a.Kind = "document";
  a.Ref = "/r/a.md";
  a.Title = "<b>&";
  a.VersionKind = "commit";
  a.VersionValue = "abc";
  a.Agent = "builder";
  a.Session = "ses_1";
  a.Cwd = "/r";
  a.At = kT;
  a.Source = "announce";
  a.Check = DecisionCheck{.state = "conflicts", .conflicts = {{.with = "D1", .why = "w"}}};
  // PlanBlockAt stays zero, so the expected bytes have plan_first_at but no plan_block_at.
  a.PlanFirstAt = kT2;
  a.ByHelper = true;
  // Copied before the working members below are set. Taken any later, it would expect values that
  // are not stored, and the read-back check would fail.
  Announced a_back = a;
  a.PlanNote = "plan seen";
  a.AskedNote = "asked";
  a.SubagentClaim = "Explore";
  a.SummaryCut = true;
  a.HelperKey = "k";
  rows.push_back({"announced with working notes", "announced", V(a),
                  R"({"id":"out_1","kind":"document","ref":"/r/a.md","title":"\u003cb\u003e\u0026",)"
                  R"("version_kind":"commit","version_value":"abc","agent":"builder","session":"ses_1",)"
                  R"("cwd":"/r","at":")" TS R"(","source":"announce","check":{"state":"conflicts",)"
                  R"("conflicts":[{"with":"D1","why":"w"}]},"plan_first_at":")" TS2 R"(",)"
                  R"("by_helper":true})",
                  V(a_back)});
  // Shows which keys have no omit flag: five remain when each member is at its default.
  rows.push_back({"announced empty", "announced", V(Announced{}),
                  R"({"id":"","kind":"","ref":"","at":")" ZT R"(","source":""})", std::nullopt});

  Detected d;
  d.ID = "out_2";
  d.Kind = "file";
  d.Ref = "/r/x.go";
  d.Session = "ses_1";
  d.ToolCallID = "toolu_1";
  d.InnerCall = 2;
  d.Tool = "Write";
  d.Seq = 7;
  d.At = kT;
  // MD is left zero, and the nested object must still write it.
  d.SummaryRead = PlanRead{.HTML = kT};
  // The copy comes before Rule is set, since Rule does not come back from the bytes.
  Detected d_back = d;
  d.Rule = "write-tool";
  rows.push_back({"detected without its rule", "detected", V(d),
                  R"({"id":"out_2","kind":"file","ref":"/r/x.go","session":"ses_1",)"
                  R"("tool_call_id":"toolu_1","inner_call":2,"tool":"Write","seq":7,"at":")" TS
                  R"(","summary_read":{"html":")" TS R"(","md":")" ZT R"("}})",
                  V(d_back)});

  KnownCart kc{.ID = "cart_1", .Scope = "s", .Title = "t", .Status = "open", .LastSeen = kT};
  // Here the copy is taken after ID is set, so ID has to be cleared to match what decoding gives.
  KnownCart kc_back = kc;
  kc_back.ID.clear();
  rows.push_back({"known cart without its id", "known_carts", V(kc),
                  R"({"scope":"s","title":"t","status":"open","last_seen":")" TS R"("})",
                  V(kc_back)});
  // The values go in by position: cart, title, time. Swapping the two strings would still compile.
  rows.push_back({"assignment", "assigned", V(OwnerAssignment{"c", "t", kT}),
                  R"({"cart":"c","title":"t","at":")" TS R"("})", std::nullopt});

  // StatedAt and By are the sole members set on the estimate. Its zero "at" and "first" must be
  // written, or a withdrawn estimate would not read back as one.
  StepRecord withdrawn;
  withdrawn.ETA = ETARecord{.StatedAt = kT, .By = "stated"};
  rows.push_back({"step with only a withdrawn eta", "steps", V(withdrawn),
                  R"({"text":"","at":")" ZT R"(","eta":{"at":")" ZT R"(","stated_at":")" TS
                  R"(","first":")" ZT R"(","by":"stated"}})",
                  std::nullopt});
  // Sets every member of the step. The nested plan leaves ChangedAt alone, so a zero "changed_at"
  // shows up inside an otherwise full record, and the done entry has no note, so that key is
  // missing.
  StepRecord step;
  step.Text = "wiring";
  step.At = kT;
  step.Part = "api";
  step.Done = {DoneRecord{.Key = "a", .Commit = "abc", .At = kT, .By = "stated"}};
  step.Plan = PlanRecord{.Text = "a b", .At = kT, .By = "stated"};
  step.Since = kT2;
  step.By = "launcher";
  step.ETA = ETARecord{.At = kT2, .StatedAt = kT, .First = kT2, .By = "stated", .For = "api"};
  step.State = "building";
  step.Milestone = "m1";
  step.Serving = "none";
  rows.push_back({"step in full", "steps", V(step),
                  R"({"text":"wiring","at":")" TS R"(","part":"api","done":[{"key":"a",)"
                  R"("commit":"abc","at":")" TS R"(","by":"stated"}],"plan":{"text":"a b","at":")" TS
                  R"(","changed_at":")" ZT R"(","by":"stated"},"since":")" TS2
                  R"(","by":"launcher","eta":{"at":")" TS2 R"(","stated_at":")" TS R"(","first":")" TS2
                  R"(","by":"stated","for":"api"},"state":"building","milestone":"m1",)"
                  R"("serving":"none"})",
                  std::nullopt});

  // EndedAt is not set, so the bytes hold a zero "ended_at". Refused and Codex are false and leave
  // no key, while Background is true and does.
  SpawnRecord sp{.Receipt = "toolu_9", .Parent = "ses_1", .Type = "Explore", .Step = "look",
                 .At = kT, .Background = true};
  rows.push_back({"running spawn", "spawns", V(sp),
                  R"({"receipt":"toolu_9","parent":"ses_1","type":"Explore","step":"look","at":")" TS
                  R"(","ended_at":")" ZT R"(","background":true})",
                  std::nullopt});

  Verdict v;
  v.Verdict = "approved";
  v.By = "owner";
  // ReportedBy stays empty, so "note" follows "by" directly in the bytes.
  v.Note = "fine";
  v.At = kT;
  rows.push_back({"verdict", "verdicts", V(v),
                  R"({"verdict":"approved","by":"owner","note":"fine","at":")" TS R"("})",
                  std::nullopt});
  rows.push_back({"scan", "scanned", V(Scan{"ses_1", 42, kT}),
                  R"({"session":"ses_1","seq":42,"at":")" TS R"("})", std::nullopt});
  // Cart and Goal are both empty, yet the bytes keep "cart":"" and drop "goal".
  rows.push_back({"claim with no cart", "claims",
                  V(Detected2fClaim{.Session = "ses_1", .Act = "start", .Receipt = "toolu_3", .At = kT}),
                  R"({"cart":"","session":"ses_1","act":"start","receipt":"toolu_3","at":")" TS
                  R"("})",
                  std::nullopt});
  rows.push_back({"activity", "activity", V(Activity{.Tool = "Bash", .At = kT}),
                  R"({"tool":"Bash","at":")" TS R"("})", std::nullopt});
  rows.push_back({"announce call", "receipts",
                  V(AnnounceCall{.Session = "ses_1", .ToolCallID = "toolu_4", .Seq = 3, .At = kT}),
                  R"({"session":"ses_1","tool_call_id":"toolu_4","seq":3,"at":")" TS R"("})",
                  std::nullopt});
  // Seq is left at 0 and must still be written, unlike the empty call id and tool.
  rows.push_back({"plan save", "plan_saves",
                  V(PlanSave{.Slug = "p", .Dir = "/d", .Session = "ses_1", .Thread = "t1", .At = kT}),
                  R"({"slug":"p","dir":"/d","session":"ses_1","thread":"t1","seq":0,"at":")" TS
                  R"("})",
                  std::nullopt});

  // Draft holds no value, so there is no "draft" key. The four times left at zero are all written.
  PRState open{.URL = "https://github.com/a/b/pull/1", .State = "open", .At = kT};
  rows.push_back({"pull request with draft unknown", "prs", V(open),
                  R"({"url":"https://github.com/a/b/pull/1","state":"open","at":")" TS
                  R"(","changed_at":")" ZT R"(","mergeable_at":")" ZT R"(","checks_at":")" ZT
                  R"(","created_at":")" ZT R"("})",
                  std::nullopt});
  // Starts from the open record, so URL and At carry over and the rest is set below.
  PRState merged = open;
  merged.State = "merged";
  merged.Detail = "the forge reports this pull request is merged";
  merged.Reviewers = {"@core"};
  merged.ReviewersKnown = true;
  merged.MergeCommit = "abc";
  merged.ChangedAt = kT2;
  merged.LastKnown = "merged";
  // The second section has no items and must come out as a bare heading, without an empty "items"
  // list.
  merged.Sections = {PRSection{"Summary", {"x"}}, PRSection{"Risks", {}}};
  merged.SectionsVersion = 3;
  merged.Mergeable = "mergeable";
  merged.HeadSHA = "h1";
  merged.MergeableAt = kT;
  // A held false differs from no value: this row expects "draft":false where the row before
  // expects no key.
  merged.Draft = false;
  merged.Checks = "none";
  merged.ChecksAt = kT;
  merged.ChecksEmptyHead = "h1";
  merged.CreatedAt = kT;
  merged.Author = "me";
  rows.push_back({"pull request not a draft", "prs", V(merged),
                  R"({"url":"https://github.com/a/b/pull/1","state":"merged","at":")" TS
                  R"(","detail":"the forge reports this pull request is merged","reviewers":["@core"],)"
                  R"("reviewers_known":true,"merge_commit":"abc","changed_at":")" TS2
                  R"(","last_known":"merged","sections":[{"heading":"Summary","items":["x"]},)"
                  R"({"heading":"Risks"}],"sections_version":3,"mergeable":"mergeable",)"
                  R"("head_sha":"h1","mergeable_at":")" TS R"(","draft":false,"checks":"none",)"
                  R"("checks_at":")" TS R"(","checks_empty_head":"h1","created_at":")" TS
                  R"(","author":"me"})",
                  std::nullopt});

  // From is left empty, as for a first answer, and is expected as "from":"".
  PRTransition first{.To = "open", .At = kT, .Seen = kT};
  // Fills every member, so the row also fixes where told, tried, tries and answers stand among the
  // others.
  PRTransition merge{.From = "open", .To = "merged", .At = kT, .Seen = kT2, .SHA = "abc",
                     .Told = {"ses_1"}, .Tried = "told", .Tries = 1, .Settled = "superseded",
                     .SettledAt = kT2,
                     .Answers = {PRAnswerTell{.Task = "t1", .Session = "ses_1", .Told = true}}};
  // This shelf keeps a list under one key, so the value is a TransitionList, not a single record,
  // and the bytes are a JSON array in list order.
  rows.push_back(
      {"transitions", "pr_transitions",
       ShelfValue(TransitionList{std::make_shared<const PRTransition>(first),
                                 std::make_shared<const PRTransition>(merge)}),
       R"([{"from":"","to":"open","at":")" TS R"(","seen":")" TS R"(","settled_at":")" ZT
       R"("},{"from":"open","to":"merged","at":")" TS R"(","seen":")" TS2
       R"(","sha":"abc","told":["ses_1"],"tried":"told","tries":1,"settled":"superseded",)"
       R"("settled_at":")" TS2 R"(","answers":[{"task":"t1","session":"ses_1","told":true}]}])",
       std::nullopt});
  // Nothing has been told or tried, so those keys are missing, but the zero "settled_at" is still
  // there.
  rows.push_back({"merge-conflict notice", "pr_merge_conflict_notices",
                  V(PRMergeConflictNotice{.URL = "u", .HeadSHA = "h", .At = kT, .Seen = kT}),
                  R"({"url":"u","head_sha":"h","at":")" TS R"(","seen":")" TS R"(","settled_at":")" ZT
                  R"("})",
                  std::nullopt});

  // The nested Detected is encoded by its own table: "seq" and "at" appear, and its empty tool and
  // cwd do not.
  PRObservationRepair rep{.Original = Detected{.ID = "out_3", .Kind = "pull_request",
                                               .Ref = "u", .Session = "ses_1", .Seq = 1, .At = kT},
                          .Reason = "r", .At = kT, .Work = "pending provenance check",
                          .Notices = "pending notice check"};
  rows.push_back({"observation repair", "pr_observation_repairs", V(rep),
                  R"({"original":{"id":"out_3","kind":"pull_request","ref":"u","session":"ses_1",)"
                  R"("seq":1,"at":")" TS R"("},"reason":"r","at":")" TS
                  R"(","work":"pending provenance check","notices":"pending notice check"})",
                  std::nullopt});
  // The other shape on the same shelf, with Cursor alone set. Its zero "at" is still written, and
  // no "original" key appears.
  rows.push_back({"repair cursor", "pr_observation_repairs",
                  V(PRObservationRepair{.Cursor = "k"}), R"({"at":")" ZT R"(","cursor":"k"})",
                  std::nullopt});

  rows.push_back({"discovery", "pr_discoveries",
                  V(PRDiscovery{.RepositoryID = "remote:github.com/a/b", .Head = "br",
                                .CreatedAt = kT, .FirstSeenAt = kT, .LastSeenAt = kT2,
                                .Source = "repository_sweep", .Own = true}),
                  R"({"repository_id":"remote:github.com/a/b","head":"br","created_at":")" TS
                  R"(","first_seen_at":")" TS R"(","last_seen_at":")" TS2
                  R"(","last_state_asked_at":")" ZT R"(","source":"repository_sweep","own":true})",
                  std::nullopt});
  // RequestFailureCount is 2 and FailureCount is 0, so just the first has a key. This shows that
  // the two counts are stored apart.
  rows.push_back({"discovery scan", "pr_discovery_scans",
                  V(PRDiscoveryScan{.RequestFailureCount = 2, .Repository = "r",
                                    .NeedContinuation = true, .TotalCount = 5}),
                  R"({"request_failure_count":2,"request_retry_at":")" ZT
                  R"(","repository":"r","last_live_at":")" ZT R"(","last_attempt_at":")" ZT
                  R"(","last_success_at":")" ZT R"(","last_front_at":")" ZT R"(","full_scan_at":")" ZT
                  R"(","need_continuation":true,"retry_at":")" ZT R"(","total_count":5})",
                  std::nullopt});
  // RetryAt is zero and written; FailureCount is zero and omitted.
  rows.push_back({"poll schedule", "pr_poll_schedule",
                  V(PRPollSchedule{.NextLane = 2, .OwnerLogin = "me"}),
                  R"({"next_lane":2,"retry_at":")" ZT R"(","owner_login":"me"})", std::nullopt});

  // Together with the next row this keeps null and [] apart: no list at all here, a list with
  // nothing in it there. Both must survive the round trip.
  rows.push_back({"working repository with no list", "working_repositories",
                  V(WorkingRepository{.Source = "s", .At = kT}),
                  R"({"runtime_at":")" ZT R"(","repositories":null,"source":"s","at":")" TS R"("})",
                  std::nullopt});
  rows.push_back({"working repository with an empty list", "working_repositories",
                  V(WorkingRepository{.Repositories = std::vector<RepositoryRef>{}, .Source = "s",
                                      .At = kT}),
                  R"({"runtime_at":")" ZT R"(","repositories":[],"source":"s","at":")" TS R"("})",
                  std::nullopt});
  // By position: id, name, owner, path. The local one has an empty owner, and its expected bytes
  // go from "name" straight to "path".
  RepositoryRef gh{"remote:github.com/a/b", "b", "a", "/r"};
  RepositoryRef local{"local:/x", "x", "", "/x"};
  // The local repository appears twice, in the list and in the entry, and must be encoded the same
  // way in both places.
  rows.push_back(
      {"working repository in full", "working_repositories",
       V(WorkingRepository{.RuntimeDir = "/r", .RuntimeAt = kT,
                           .Repositories = std::vector<RepositoryRef>{gh, local},
                           .Source = "session directory", .At = kT, .Receipt = "toolu_1",
                           .Entries = {RepositoryEntry{local, "started_in", kT, kT2}}}),
       R"({"runtime_dir":"/r","runtime_at":")" TS R"(","repositories":[{"id":"remote:github.com/a/b",)"
       R"("name":"b","owner":"a","path":"/r"},{"id":"local:/x","name":"x","path":"/x"}],)"
       R"("source":"session directory","at":")" TS R"(","receipt":"toolu_1","entries":[{)"
       R"("repository":{"id":"local:/x","name":"x","path":"/x"},"relation":"started_in",)"
       R"("first":")" TS R"(","last":")" TS2 R"("}]})",
       std::nullopt});

  // Backfilled is true and written, ProcessClosed is false and omitted. BranchAskedAt, EndedAt and
  // OutcomeAt are unset and expected as zero times.
  rows.push_back({"pending create", "pending_pr_creates",
                  V(PendingPRCreate{.RepositoryID = "remote:github.com/a/b", .ResultKind = "no_url",
                                    .ResultAt = kT, .Session = "ses_1", .ToolCallID = "toolu_5",
                                    .InnerCall = 1, .Seq = 9, .At = kT, .Head = "br",
                                    .Outcome = "minted", .URL = "u", .Backfilled = true}),
                  R"({"repository_id":"remote:github.com/a/b","result_kind":"no_url",)"
                  R"("result_at":")" TS R"(","branch_asked_at":")" ZT
                  R"(","session":"ses_1","tool_call_id":"toolu_5","inner_call":1,"seq":9,"at":")" TS
                  R"(","head":"br","ended_at":")" ZT R"(","outcome":"minted","outcome_at":")" ZT
                  R"(","url":"u","backfilled":true})",
                  std::nullopt});

  // From here on the shelves hold plain values, so the stored bytes are a bare JSON value with no
  // object around it.
  rows.push_back({"flag", "repository_counted", ShelfValue(true), "true", std::nullopt});
  // The braces give the literal the exact integer type that the shelf value holds.
  rows.push_back({"count", "codex_spawn_version", ShelfValue(int64_t{1}), "1", std::nullopt});
  rows.push_back({"time", "reviewed", ShelfValue(kT), "\"" TS "\"", std::nullopt});
  // A bare zero time is written out in full, not as null or an empty string.
  rows.push_back({"zero time", "subagent_first_at", ShelfValue(Time{}), "\"" ZT "\"",
                  std::nullopt});
  rows.push_back({"text with html and separators", "pr_unverified",
                  ShelfValue(std::string("<a> & \u2028\u2029")),
                  R"("\u003ca\u003e \u0026 \u2028\u2029")", std::nullopt});
  return rows;
}

// Three checks on each row: the value encodes to the handwritten bytes, those bytes decode to the
// expected value, and encoding the result gives the same bytes again.
TEST(OutputsRecords, EveryKindWritesItsStoredBytesAndReadsBack) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    const Shelf* shelf = ShelfByName(row.shelf);
    // Stops at a misspelt shelf name before shelf is used below.
    ASSERT_NE(shelf, nullptr);
    auto bytes = EncodeValue(row.value);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, row.bytes);

    // Decodes the handwritten bytes and not the encoder's output, so an error made alike in both
    // directions cannot hide.
    auto back = shelf->Decode(row.bytes);
    ASSERT_TRUE(back) << back.error().text();
    // Falls back to the row's own value unless the row says that some members are lost.
    EXPECT_TRUE(testing_values::Same(*back, row.back.value_or(row.value)));
    auto again = EncodeValue(*back);
    ASSERT_TRUE(again);
    // A record that is loaded and saved untouched has to give identical bytes, or the store would
    // see a change where there is none.
    EXPECT_EQ(*again, row.bytes);
  }
}

// Old or foreign spellings of a key must still load, and keys that no table lists must not make
// the read fail.
TEST(OutputsRecords, ReadingIgnoresCaseAndUnknownMembers) {
  const Shelf* announced = ShelfByName("announced");
  // "ID" and "AT" stand for "id" and "at". The unknown member holds an array with an object in it,
  // so skipping has to step over nested values. Kind, ref and source are missing, which is no
  // error either.
  auto v = announced->Decode(R"({"ID":"out_1","Title":"T","AT":")" TS R"(","extra":[1,{}]})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = std::get<Ref<Announced>>(*v);
  // A stored null decodes to a null pointer, so the pointer is checked before it is used.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID, "out_1");
  EXPECT_EQ(a->Title, "T");
  EXPECT_EQ(a->At, kT);
}

// The full text is compared, so the shelf name, the member's path and the expected type are all
// part of what callers can rely on.
TEST(OutputsRecords, WrongTypeFailsWithTheShelfAndMember) {
  struct Case {
    std::string shelf;
    std::string raw;
    std::string want;
  };
  // The first two cases fail inside a record and name the member, as in Detected.seq. The third
  // shelf holds a bare flag, so its message names a value and no member.
  const std::vector<Case> cases = {
      {"detected", R"({"seq":"7"})",
       "outputs: decoding detected: json: cannot unmarshal string into Go struct field "
       "Detected.seq of type int64"},
      {"prs", R"({"draft":"no"})",
       "outputs: decoding prs: json: cannot unmarshal string into Go struct field "
       "PRState.draft of type bool"},
      {"repository_counted", R"("yes")",
       "outputs: decoding repository_counted: json: cannot unmarshal string into Go value of "
       "type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shelf);
    auto v = ShelfByName(c.shelf)->Decode(c.raw);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }
}

// A stored null keeps its key: count gives 1 while the pointer is null. Code that finds a key on a
// shelf must therefore still test the pointer before reading the record.
TEST(OutputsRecords, NullRecordIsAnAbsentRecord) {
  State s = NewState();
  ASSERT_TRUE(ShelfByName("prs")->Put(s, "k", "null"));
  ASSERT_EQ(s.PRs->count("k"), 1u);
  EXPECT_EQ(s.PRs->at("k"), nullptr);
}

}  // namespace
}  // namespace kesh::outputs
