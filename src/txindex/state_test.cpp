/*
 * Checks the state kept for one transcript file: how its metadata is written and read as JSON,
 * when two states count as equal, and which time its records give it. Where a general JSON codec
 * exists, it serves as the reference, so the hand-written paths are held to its bytes and its
 * error texts and not to copied expectations. The equality and prefix tests cover what the store
 * leans on in a flush, where they decide which files are written and how many rows a write is
 * taken to add. Most tests loop over a table and name the current row in a trace.
 */
#include "txindex/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace kesh::txindex {
namespace {

// Equal arguments give equal samples, and a different second is enough to make two samples differ;
// the equality and prefix tests rely on both. MakeSample(1) is dated 1700000001.
Sample MakeSample(int64_t sec, int64_t input = 10) {
  Sample s;
  s.Runtime = "claude_code";
  s.Model = "m";
  s.Session = "s1";
  s.At = FromUnix(1700000000 + sec);
  s.Input = input;
  s.Output = 2;
  s.CacheRead = 3;
  s.CacheWrite = 4;
  return s;
}

TEST(FileState, MetaJSONWritesOnlySetMetadataInFieldOrder) {
  FileState s;
  s.Path = "/p/a.jsonl";  // not metadata
  s.Offset = 99;
  s.Samples.push_back(MakeSample(1));
  // Path, offset and samples are set by now, yet nothing is written: an object with no members
  // means no metadata.
  EXPECT_EQ(*MetaJSON(s), "{}");

  s.MetaVersion = 13;
  s.Title = "fix <the> build";
  s.SessionID = "abc";
  s.FirstAt = FromUnix(1700000000, 120000000);
  s.LastConvAt = FromUnix(1700000001);
  s.MetaTried = true;
  s.Unparsed = 2;
  // Members come in the order of the record, not of the assignments above: MetaVersion was set
  // first and is written last. Angle brackets are escaped, and a fraction loses its trailing
  // zeros, so 120000000 ns becomes .12 and a whole second has no fraction.
  EXPECT_EQ(*MetaJSON(s),
            "{\"Unparsed\":2,\"SessionID\":\"abc\",\"Title\":\"fix \\u003cthe\\u003e build\","
            "\"FirstAt\":\"2023-11-14T22:13:20.12Z\",\"LastConvAt\":\"2023-11-14T22:13:21Z\","
            "\"MetaTried\":true,\"MetaVersion\":13}");

  // Reading fills metadata only, so a path already in the target survives. Same also compares
  // path, offset and samples, which is why they are copied by hand before it is asked.
  FileState back;
  back.Path = "/kept";
  ASSERT_TRUE(ParseMetaJSON(*MetaJSON(s), &back));
  EXPECT_EQ(back.Path, "/kept");
  back.Path = s.Path;
  back.Offset = s.Offset;
  back.Samples = s.Samples;
  EXPECT_TRUE(Same(&back, &s));

  // A value of the wrong type must fail with an error that names the record and the member.
  Status bad = ParseMetaJSON("{\"Title\":5}", &back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("FileState.Title"), std::string::npos) << bad.error().text();
}

// MetaJSON writes each member itself; its bytes are the record encoder's
// for every mix of members, odd texts and times included.
TEST(FileState, MetaJSONWritesTheRecordEncodersBytes) {
  // The explicit length carries the text past its NUL, where a plain literal would end. The
  // literal has 8 characters, so a length of 9 takes in its terminator too and the text also ends
  // in a NUL.
  const std::vector<std::string> texts = {
      "",  "plain", "<&> \"q\" \\ \n\t\r\x01\x1f\x7f", "\xe2\x80\xa8\xe2\x80\xa9",
      "bad \xff\xc3 bytes", "\xf0\x9f\x98\x80 \xe2\x82\xac", std::string("nul \0 in", 9)};
  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  const std::vector<int64_t> numbers = {0, 1, -7, 9223372036854775807, -9223372036854775807 - 1};
  // Covers the unset time, a whole second, a short fraction, a single nanosecond and a time before
  // 1970 with a fraction.
  const std::vector<Time> times = {Time{}, FromUnix(1700000000), FromUnix(1700000000, 120000000),
                                   FromUnix(1700000000, 1), FromUnix(-86400, 5)};
  // The seed is fixed and values are drawn with a plain modulo, whose results do not depend on the
  // standard library, so a failing round number can be run again.
  std::mt19937 rng(20261221);
  auto pick = [&](const auto& pool) { return pool[rng() % pool.size()]; };
  for (int round = 0; round < 400; ++round) {
    FileState s;
    for (std::string* f : {&s.LastModel, &s.SessionID, &s.Cwd, &s.Model, &s.ThreadID, &s.ThreadType,
                           &s.ThreadPath, &s.Brief, &s.Title, &s.FirstPrompt, &s.Agent,
                           &s.AgentSource, &s.Recap, &s.RecapSession, &s.AITitle, &s.AITitleSession})
      *f = pick(texts);
    for (int64_t* f : {&s.Unparsed, &s.ThreadStartOrdinal, &s.OwnerWordsLiveAt, &s.MetaVersion})
      *f = pick(numbers);
    for (Time* f : {&s.FirstAt, &s.LastConvAt, &s.LimitHitAt, &s.RecapAt}) *f = pick(times);
    s.MetaTried = rng() % 2 == 0;
    // The read position, samples and ids are no part of the metadata.
    s.Path = "/p";
    s.Offset = 5;
    s.Samples.push_back(MakeSample(1));
    s.SeenIDs.push_back(9);
    auto got = MetaJSON(s);
    auto want = json::Encode(s);
    ASSERT_TRUE(got);
    ASSERT_TRUE(want);
    ASSERT_EQ(*got, *want) << "round " << round;
  }
  EXPECT_EQ(*MetaJSON(FileState{}), "{}");
  // MetaJSON names each member itself: a member added to the record must be
  // added there and to the rounds above.
  constexpr size_t members = json::internal::ApplyFields(
      [](const auto&... f) { return sizeof...(f); }, json::internal::kDescriptor<FileState>.fields);
  // The rounds set 16 texts, 4 numbers, 4 times and one flag, which makes 25. A change in the
  // number of members stops the build here until this count is looked at.
  static_assert(members == 25);
}

// The metadata reader takes a quick path for what MetaJSON writes and the
// general decoder for the rest; both must leave the same state and errors.
TEST(FileState, ParseMetaJSONReadsAsTheGeneralDecoder) {
  // Sets all 25 metadata members to something other than their defaults, so the text written from
  // it names each one.
  FileState full;
  full.LastModel = "claude-opus";
  full.Unparsed = 3;
  full.SessionID = "0b1c";
  full.Cwd = "/home/o/\xe2\x82\xac proj";
  full.Model = "m";
  full.ThreadID = "t1";
  full.ThreadType = "fork";
  full.ThreadPath = "/p/t.jsonl";
  full.ThreadStartOrdinal = -7;
  full.Brief = "line\none\t\"quoted\" \\ back <&> \x7f";
  full.Title = "emoji \xf0\x9f\x98\x80 and \xe2\x80\xa8";
  full.FirstPrompt = std::string("nul \0 inside", 12);
  full.Agent = "rev";
  full.AgentSource = "plugin";
  full.FirstAt = FromUnix(1700000000, 120000000);
  full.LastConvAt = FromUnix(1700000001);
  full.LimitHitAt = FromUnix(1700000002, 1);
  full.Recap = "r";
  full.RecapAt = FromUnix(1700000003);
  full.RecapSession = "rs";
  full.AITitle = "ai";
  full.AITitleSession = "as";
  full.MetaTried = true;
  full.OwnerWordsLiveAt = 9223372036854775807;
  full.MetaVersion = kMetaVersion;
  const std::string written = *MetaJSON(full);

  // No outcome is listed, since the general decoder decides it; a new case needs only its text.
  // The cases go from plain objects through odd keys, escapes, broken surrogates, number forms and
  // dates to malformed or non-object input. The long number is ten times the largest 64-bit value,
  // so it overflows.
  const std::vector<std::string> cases = {
      written,
      "{}",
      " { \"Title\" : \"a\" , \"Unparsed\" : 0 } ",
      "{\"Title\":\"a\",\"Title\":\"b\"}",
      "{\"title\":\"lower case key\"}",
      "{\"Unknown\":[1,{\"x\":2}],\"Title\":\"kept\"}",
      "{\"Title\":null,\"FirstAt\":null}",
      "{\"Title\":\"\\u00e9\\/\\b\\f\\r\\ud83d\\ude00\"}",
      "{\"Title\":\"lone \\ud800 surrogate\"}",
      "{\"Title\":\"low \\udc00 first\"}",
      "{\"Title\":\"bad \xff byte\"}",
      "{\"Title\":\"raw\ncontrol\"}",
      "{\"Title\":5}",
      "{\"Unparsed\":\"5\"}",
      "{\"Unparsed\":1.0}",
      "{\"Unparsed\":1e2}",
      "{\"Unparsed\":01}",
      "{\"Unparsed\":-0}",
      "{\"Unparsed\":92233720368547758070}",
      "{\"MetaTried\":false}",
      "{\"MetaTried\":1}",
      "{\"FirstAt\":\"0001-01-01T00:00:00Z\"}",
      "{\"FirstAt\":\"2024-02-30T00:00:00Z\"}",
      "{\"FirstAt\":\"2024-01-02T03:04:05+02:00\"}",
      "{\"FirstAt\":7}",
      "{\"Title\":\"a\"} trailing",
      "{\"Title\":\"a\",}",
      "{\"Title\":\"unterminated}",
      "[]",
      "null",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Members the text does not name stay as they were.
    FileState quick = full;
    // A title unlike the one in the full text shows whether the reader replaced it or left it:
    // "{}" must keep "before", while the full text must overwrite it. The second state is copied
    // after this, so both readers start alike.
    quick.Title = "before";
    FileState general = quick;
    const Status got = ParseMetaJSON(text, &quick);
    const Status want = json::DecodeInto(text, general);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (!want) {
      // After a failure only the error texts are compared; what a failed read leaves behind in
      // either state is not checked.
      EXPECT_EQ(got.error().text(), want.error().text());
      continue;
    }
    // Comparing the texts first shows which member differs, where Same alone would only answer
    // false.
    EXPECT_EQ(*MetaJSON(quick), *MetaJSON(general));
    EXPECT_TRUE(Same(&quick, &general));
  }
}

// The store skips writing a file whose current state is the same as the persisted one, so a part
// that Same overlooked would be a change that never reaches the backend.
TEST(FileState, SameComparesEveryStoredPart) {
  FileState base;
  base.Path = "/p/a.jsonl";
  base.Inode = 7;
  base.Size = 100;
  base.Offset = 100;
  base.ModTime = FromUnix(1700000000);
  // Two samples and two ids are the least that lets a case drop one, change one or reorder them.
  base.Samples = {MakeSample(1), MakeSample(2)};
  base.SeenIDs = {1, 2};
  base.Title = "t";

  struct Case {
    const char* name;
    std::function<void(FileState&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged copy", [](FileState&) {}, true},
      {"path", [](FileState& s) { s.Path = "/p/b.jsonl"; }, false},
      {"inode", [](FileState& s) { s.Inode = 8; }, false},
      {"size", [](FileState& s) { s.Size = 101; }, false},
      {"offset", [](FileState& s) { s.Offset = 99; }, false},
      {"mod time by a nanosecond", [](FileState& s) { s.ModTime += kNanosecond; }, false},
      {"one sample fewer", [](FileState& s) { s.Samples.pop_back(); }, false},
      {"a sample's count", [](FileState& s) { s.Samples[1].CacheWrite = 5; }, false},
      {"a sample's time", [](FileState& s) { s.Samples[0].At += kSecond; }, false},
      {"seen ids reordered", [](FileState& s) { s.SeenIDs = {2, 1}; }, false},
      {"title", [](FileState& s) { s.Title = "u"; }, false},
      {"meta version", [](FileState& s) { s.MetaVersion = 1; }, false},
      // Both titles encode as "\ufffd": the stored text cannot tell them apart.
      {"different invalid bytes", [](FileState& s) { s.Title = "\xfe"; }, true},
  };
  // Starts the invalid byte case from a title that is itself an invalid byte. From the base title
  // "t" the change to another such byte would be a real difference.
  FileState left = base;
  left.Title = "\xff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked by its name, so renaming it in the table alone would start it from the
    // base state and make it fail.
    const FileState& from = std::string(c.name) == "different invalid bytes" ? left : base;
    FileState other = from;
    c.change(other);
    // Asked in both orders, because the answer must not depend on which side is the older state.
    EXPECT_EQ(Same(&from, &other), c.same);
    EXPECT_EQ(Same(&other, &from), c.same);
  }
}

// The persisted state is null for a file the backend does not hold. Treating that as the empty
// state of the same path lets a flush pass over an entry that has learned nothing yet.
TEST(FileState, SameTreatsNullAsEmptyStateOfTheOtherPath) {
  FileState empty;
  empty.Path = "/p/a.jsonl";
  EXPECT_TRUE(Same(nullptr, &empty));
  EXPECT_TRUE(Same(&empty, nullptr));
  // The cast gives the null a raw pointer type. The store also calls Same with shared pointers,
  // which a bare nullptr could convert to as well.
  EXPECT_TRUE(Same(static_cast<const FileState*>(nullptr), nullptr));
  // Against null, a state is the same only as its path's empty one, field
  // by field, in either order.
  struct Case {
    const char* name;
    std::function<void(FileState&)> change;
    bool same;
  };
  // Each change makes one part differ from its empty value, except the last: reserving room alters
  // the capacity but not the elements, so the list still counts as empty.
  const std::vector<Case> cases = {
      {"nothing but the path", [](FileState&) {}, true},
      {"an inode", [](FileState& s) { s.Inode = 1; }, false},
      {"a size", [](FileState& s) { s.Size = 1; }, false},
      {"an offset", [](FileState& s) { s.Offset = 1; }, false},
      {"a mod time", [](FileState& s) { s.ModTime = FromUnix(1); }, false},
      {"a sample", [](FileState& s) { s.Samples = {MakeSample(1)}; }, false},
      {"a seen id", [](FileState& s) { s.SeenIDs = {1}; }, false},
      {"a title", [](FileState& s) { s.Title = "t"; }, false},
      {"an empty sample list kept room", [](FileState& s) { s.Samples.reserve(4); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileState st = empty;
    c.change(st);
    EXPECT_EQ(Same(nullptr, &st), c.same);
    EXPECT_EQ(Same(&st, nullptr), c.same);
  }
}

TEST(FileState, SamplesPrefix) {
  const Sample a = MakeSample(1), b = MakeSample(2), c = MakeSample(3);
  // Differs from b in its model alone, so a comparison by time or counts would wrongly accept it.
  Sample b2 = b;
  b2.Model = "other";
  struct Case {
    std::vector<Sample> old, next;
    bool prefix;
  };
  // The stored list must match the start of the new one, sample by sample. An equal list is a
  // prefix of itself, a longer one is not, and {b} fails against {a, b} because it matches only
  // the end.
  const std::vector<Case> cases = {
      {{}, {}, true},       {{}, {a}, true},          {{a, b}, {a, b, c}, true},
      {{a, b}, {a, b}, true}, {{a, b}, {a}, false},   {{a, b}, {a, b2, c}, false},
      {{b}, {a, b}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SamplesPrefix(cases[i].old, cases[i].next), cases[i].prefix);
  }
}

// The backend stores these hashes, not the ids, so a different hash function would no longer
// recognise messages already counted. The first constant is the 64-bit FNV-1a offset basis; the
// second is that basis after one xor and one multiply.
TEST(FileState, SeenUsesFnv1aOfTheId) {
  EXPECT_EQ(SeenHash(""), 14695981039346656037ULL);
  EXPECT_EQ(SeenHash("a"), 0xaf63dc4c8601ec8cULL);
  FileState s;
  EXPECT_FALSE(s.Seen("msg_1"));
  s.MarkSeen("msg_1");
  EXPECT_TRUE(s.Seen("msg_1"));
  EXPECT_FALSE(s.Seen("msg_2"));
  EXPECT_EQ(s.SeenIDs, std::vector<uint64_t>{SeenHash("msg_1")});
}

TEST(FileState, MetaVersionAndSession) {
  FileState s;
  EXPECT_TRUE(s.NeedsMeta());
  EXPECT_FALSE(s.HaveMeta());
  // One version behind is enough to ask for the metadata again, so raising kMetaVersion makes
  // states stored under the previous one due.
  s.MetaVersion = kMetaVersion - 1;
  EXPECT_TRUE(s.NeedsMeta());
  s.MetaVersion = kMetaVersion;
  EXPECT_FALSE(s.NeedsMeta());
  s.SessionID = "x";
  EXPECT_TRUE(s.HaveMeta());
}

}  // namespace
}  // namespace kesh::txindex

namespace kesh::txindex {
namespace {

// The result is the latest of the first record, the last conversation record and the samples,
// capped at the file's modification time, which also stands in when there is no record time.
TEST(RecordTime, TheNewestRecordNeverAfterTheFileAndTheFileAloneWithoutOne) {
  const Time mod = FromCivil(2026, 6, 4, 12, 0);
  struct Case {
    std::string name;
    // A zero time means the record is absent. With the file at 12:00, records at 11:00, 11:50 and
    // 11:59 give 11:59. A conversation record at 13:00 gives 12:00, the cap, and does not fall
    // back to the first record's 11:00.
    Time first, conv, sample, want;
  } cases[] = {
      {"no record time: the file's", Time{}, Time{}, Time{}, mod},
      {"a restored copy: its records'", mod - 30 * 24 * kHour, mod - 29 * 24 * kHour, Time{}, mod - 29 * 24 * kHour},
      {"a usage record after the conversation", mod - kHour, mod - 10 * kMinute, mod - kMinute, mod - kMinute},
      {"the first record alone", mod - kHour, Time{}, Time{}, mod - kHour},
      {"a record dated after its file: the file's", mod - kHour, mod + kHour, Time{}, mod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileState st;
    st.ModTime = mod;
    st.FirstAt = c.first;
    st.LastConvAt = c.conv;
    // Without a sample time the list stays empty, so those rows also cover a state that has no
    // samples at all.
    if (!IsZero(c.sample)) st.Samples.push_back(Sample{.Runtime = "claude", .At = c.sample});
    EXPECT_EQ(st.RecordTime(), c.want);
  }
}

}  // namespace
}  // namespace kesh::txindex
