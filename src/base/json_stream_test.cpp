#include "base/json_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sync/shared_list.h"

namespace kesh::json::stest {

// What the elements' codec was shown: the caller's context, through the
// state given.
struct Seen {
  std::vector<std::string>* logins;
};

struct Login {
  std::string text;
};

struct Machine {
  std::string id;
  Raw summary;
};
KESH_JSON_RECORD(Machine, KESH_F(id, "id"), KESH_F(summary, "summary", kOmitEmpty));

struct Person {
  Login login;
  int64_t n = 0;
  std::vector<Machine> machines;
  std::vector<std::string> tags;
};

}  // namespace kesh::json::stest

namespace kesh::json {
template <>
struct Codec<stest::Login> {
  static constexpr std::string_view kTypeName = "stest.Login";
  // Read from its own text: the record keeps a key filter.
  static constexpr bool kReadsText = true;
  static void Encode(Writer& w, const stest::Login& v) { w.String(v.text); }
  static Status Decode(DecodeState& st, const Value& v, stest::Login& out) {
    if (v.IsNull()) return Ok();
    const std::optional<std::string_view> s = v.String();
    if (!s) return Fail(st.TypeError(v, kTypeName));
    out.text.assign(*s);
    if (const stest::Seen* seen = st.Context<stest::Seen>()) seen->logins->push_back(out.text);
    return Ok();
  }
};
}  // namespace kesh::json

namespace kesh::json::stest {

KESH_JSON_RECORD(Person, KESH_F(login, "login"), KESH_F(n, "n"), KESH_F(machines, "machines"),
                 KESH_F(tags, "tags"));

struct Roster {
  std::string team;
  SharedList<Person> people;
  std::vector<std::string> repos;
  int64_t at = 0;
  std::string cursor;
};
KESH_JSON_RECORD(Roster, KESH_F(team, "team"), KESH_F(people, "people"), KESH_F(repos, "repos"),
                 KESH_F(at, "at"), KESH_F(cursor, "cursor", kOmitEmpty));

using RosterStream = StreamDecoder<&Roster::people>;

// The text fed in pieces of `piece` bytes (0: whole); the record encoded,
// or the error's text.
std::string Streamed(std::string_view text, size_t piece, DecodeState& st) {
  RosterStream d(st);
  const size_t step = piece == 0 ? std::max<size_t>(text.size(), 1) : piece;
  for (size_t at = 0; at < text.size(); at += step) {
    if (Status s = d.Feed(text.substr(at, step)); !s) return "error: " + s.error().text();
  }
  Result<Roster> r = d.Finish();
  if (!r) return "error: " + r.error().text();
  Result<std::string> e = Encode(*r);
  return e ? *e : "unencodable: " + e.error().text();
}

std::string Whole(std::string_view text, DecodeState& st) {
  Result<Roster> r = DecodeOwned<Roster>(std::string(text), st);
  if (!r) return "error: " + r.error().text();
  Result<std::string> e = Encode(*r);
  return e ? *e : "unencodable: " + e.error().text();
}

std::string Nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Over valid texts and every kind of fault, fed in pieces of 1, 7 and 4096
// bytes and whole, the streamed decode gives exactly what the whole text's
// decode gives: the same record, or an error of the same text.
TEST(JsonStream, DecodesAsTheWholeTextDoesInAnyPieces) {
  // The root object, the list, a person, a machine: the summary's own
  // nesting starts at depth 5.
  const std::string deepest = Nested(9995);
  const std::string too_deep = Nested(9996);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a board",
       R"({"team":"t","people":[{"login":"a","n":1,"machines":[{"id":"m","summary":{"x": [1, {"y":null}]}}]},)"
       R"({"login":"b","tags":["p","q"]}],"repos":["r"],"at":5})"},
      {"white space everywhere", " {\n \"people\" :\t[ {\"login\" : \"a\"} ,\r\n {\"login\":\"b\"} ] , \"at\" : 2 }\n "},
      {"no people", R"({"team":"t"})"},
      {"no people, empty", R"({"people":[]})"},
      {"people null", R"({"people":null,"team":"t"})"},
      {"an empty record", "{}"},
      {"null", "null"},
      {"people twice, the last counts", R"({"people":[{"login":"a"}],"team":"t","people":[{"login":"b"},{"login":"c"}]})"},
      {"people twice, a fault in the first", R"({"people":[{"login":1}],"people":[{"login":"ok"}]})"},
      {"People", R"({"People":[{"login":"A"}]})"},
      {"People and people", R"({"people":[{"login":"b"}],"People":[{"login":"A"}]})"},
      {"a key written with escapes", R"({"peop\u006ce":[{"login":"x"}],"te\"am":"q"})"},
      {"a key by another name", R"({"persons":[{"login":"x"}],"zz":{"people":[1,2]},"people":[{"login":"y"}]})"},
      {"escapes and brackets in strings",
       R"({"team":"]}\"\\","people":[{"login":"a\"]},\\","tags":["[","{\\\"}"]},{"login":"\u00e9\ud83d\ude00"}]})"},
      {"invalid UTF-8", "{\"team\":\"\xfe\",\"people\":[{\"login\":\"a\xff\xc0z\",\"machines\":[{\"summary\":\"\xe2\x82\"}]}]}"},
      {"a lone surrogate", R"({"people":[{"login":"\ud800","machines":[{"summary":["\udc00"]}]}]})"},
      {"unknown keys", R"({"zz":[{"people":[]}],"people":[{"login":"a","extra":[{}],"n":3}],"more":{}})"},
      {"numbers as written", R"({"people":[{"n":-0,"machines":[{"summary":[1e3, 2.50, -1E-7]}]}],"at":12})"},
      {"nesting at the most", "{\"people\":[{\"machines\":[{\"summary\":" + deepest + "}]}]}"},
      {"nesting past the most", "{\"people\":[{\"machines\":[{\"summary\":" + too_deep + "}]}]}"},
      {"nesting past the most outside", "{\"repos\":" + Nested(10000, "\"x\"") + ",\"people\":[{}]}"},
      {"a missing colon", R"({"people" [{"login":"a"}]})"},
      {"a trailing comma", R"({"people":[{"login":"a"},]})"},
      {"a comma first", R"({"people":[,{"login":"a"}]})"},
      {"two closing brackets", R"({"people":[]]})"},
      {"a fault in an element", R"({"people":[{"login":"a"},{"login" "b"}],"at":1})"},
      {"a fault before the element's", R"({"team": tru, "people":[{"login" "a"}]})"},
      {"a literal cut short", R"({"people":[tru]})"},
      {"two values", R"({"people":[1 2]})"},
      {"a brace for a bracket", R"({"people":[{}}, "at":1})"},
      {"an object unclosed", R"({"people":[{"login":"a")"},
      {"cut after an element", R"({"people":[{"login":"a"})"},
      {"cut in a key", R"({"people":[],"te)"},
      {"cut in a string", R"({"people":[{"login":"a\)"},
      {"a control byte in a key", "{\"peo\nple\":[{}]}"},
      {"a control byte in an element", "{\"people\":[{\"login\":\"a\tb\"}]}"},
      {"a bad escape", R"({"people":[{"login":"\x"}]})"},
      {"something after the root", R"({"people":[{}]} {})"},
      {"nothing", ""},
      {"white space alone", "  \n"},
      {"a list for the root", R"([{"people":[]}])"},
      {"people not a list", R"({"people":{"login":"a"}})"},
      {"people a string", R"({"people":"everyone"})"},
      {"an element not a record", R"({"people":[{"login":"a"},7]})"},
      {"a member of the wrong kind in an element", R"({"people":[{"login":"a"},{"n":"two"},{"n":true}]})"},
      {"an integer too large in an element", R"({"people":[{"n":1e3}]})"},
      {"a fault in a member read before people", R"({"people":[{"login":1}],"at":"x"})"},
      {"a fault in a member read after people", R"({"repos":"x","people":[{"login":1}]})"},
      {"faults in People and in people", R"({"people":[{"login":1}],"People":[{"n":"x"}]})"},
      {"a number out of range in an element", R"({"people":[{"n":1e400}]})"},
      {"out of range before and in an element", R"({"at":1e999,"people":[{"n":1e400}]})"},
      {"out of range in an element and after", R"({"people":[{"n":1e400}],"at":1e999})"},
      {"out of range, then a syntax fault", R"({"people":[{"n":1e400},{"login" 1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeState whole_st;
    const std::string want = Whole(c.text, whole_st);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
      SCOPED_TRACE(piece);
      DecodeState st;
      EXPECT_EQ(Streamed(c.text, piece, st), want);
    }
  }
}

// Each element is decoded with the caller's state, so its codecs see the
// caller's context; and a fault in an element ends the feed there, with
// the rest of the text never asked for.
TEST(JsonStream, ElementsSeeTheCallersStateAndAFaultStopsTheFeed) {
  std::vector<std::string> logins;
  const Seen seen{&logins};
  DecodeState st;
  st.SetContext(&seen);
  RosterStream d(st);
  ASSERT_TRUE(d.Feed(R"({"team":"t","people":[{"login":"a"},{"login":"b"},)"));
  EXPECT_EQ(logins, (std::vector<std::string>{"a", "b"})) << "decoded as they arrive";
  ASSERT_TRUE(d.Feed(R"({"login":"c"}],"at":3})"));
  Result<Roster> r = d.Finish();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->people.size(), 3u);
  EXPECT_EQ(r->people[2].login.text, "c");
  EXPECT_EQ(r->at, 3);
  EXPECT_EQ(logins, (std::vector<std::string>{"a", "b", "c"}));

  RosterStream bad(st);
  const std::string text = R"({"people":[{"login":"a"},{"login" "b"},)" + std::string(1 << 20, ' ');
  size_t fed = 0;
  Status s = Ok();
  for (; fed < text.size() && s; fed += 4096) s = bad.Feed(std::string_view(text).substr(fed, 4096));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(s.error().text(), "invalid character '\"' after object key");
  EXPECT_EQ(fed, 4096u) << "the first piece held the fault";
  Result<Roster> after = bad.Finish();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), s.error().text());
}

// The budget is charged per element built and per byte kept, whole lists
// before anything of them is built; once spent, the decode fails with
// kErrOverBudget wherever it is, and a streamed one reads no further.
TEST(JsonStream, ABudgetIsChargedPerElementAndPerByteAndStopsTheDecodeWhenSpent) {
  const int64_t person = static_cast<int64_t>(sizeof(Person)) + DecodeState::kSlotCost;
  const int64_t machine = static_cast<int64_t>(sizeof(Machine)) + DecodeState::kSlotCost;
  const int64_t tag = static_cast<int64_t>(sizeof(std::string)) + DecodeState::kSlotCost;
  struct budgetCase {
    std::string name;
    std::string text;
    int64_t charged;  // what the whole decode charges
  };
  const budgetCase cases[] = {
      {"empty people", R"({"people":[{},{},{}]})", 3 * person},
      {"a person's machines", R"({"people":[{"machines":[{},{}]}]})", person + 2 * machine},
      {"texts kept", R"({"team":"abcd","people":[{"tags":["xy","z"],"machines":[{"summary":[1, 2]}]}]})",
       4 + person + 2 * tag + 3 + machine + 6},
  };
  for (const budgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      const auto decode = [&](int64_t allowance) {
        DecodeBudget budget(allowance);
        DecodeState st;
        st.SetBudget(&budget);
        std::string out = streamed ? Streamed(c.text, 1, st) : Whole(c.text, st);
        return std::make_pair(out, budget.used());
      };
      // Room besides for the parse of the text (the whole, or one
      // element at a time), which is charged while it lives.
      auto [enough, used] = decode(c.charged + ParseCost(c.text));
      EXPECT_FALSE(enough.starts_with("error")) << enough;
      EXPECT_EQ(used, c.charged);
      auto [short_of, _] = decode(c.charged - 1);
      EXPECT_EQ(short_of, "error: " + std::string(kErrOverBudget.text));
    }
  }
  // A parse is charged before it is made: a text of a million empty
  // elements is refused before its tables are built.
  {
    DecodeBudget b(1 << 20);
    DecodeState bs;
    bs.SetBudget(&b);
    std::string text = "[";
    for (int i = 0; i < 1000000; ++i) text += i == 0 ? "{}" : ",{}";
    text += "]";
    Result<std::vector<Machine>> r = Decode<std::vector<Machine>>(text, bs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrOverBudget));
    EXPECT_EQ(b.used(), 0) << "the parse's charge is given back";
    EXPECT_GT(ParseCost(text), 2000000 * 24);
    // Three values: the one it begins with, and after the '{' and the ':' (not those in the string).
    EXPECT_EQ(ParseCost(R"({"a":"[{,:}]"})"), 14 + 3 * (ParseCost("x") - 1));
  }
  // A list is charged whole when it is reached: one of a million elements
  // is refused before any is built.
  DecodeBudget budget(1 << 20);
  DecodeState st;
  st.SetBudget(&budget);
  std::string many = R"({"people":[{"machines":[)";
  for (int i = 0; i < 1000000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}]}";
  EXPECT_EQ(Whole(many, st), "error: " + std::string(kErrOverBudget.text));
  EXPECT_GE(budget.used(), 1000000 * machine);
  // Streamed, the feed ends at the element that spends it.
  DecodeBudget small(10 * person + ParseCost("[[{}]]"));
  DecodeState st2;
  st2.SetBudget(&small);
  RosterStream d(st2);
  Status fed = Ok();
  int failed_at = -1;  // piece i ends element i
  for (int i = 0; i < 1000 && fed; ++i) {
    fed = d.Feed(i == 0 ? R"({"people":[{})" : ",{}");
    if (!fed) failed_at = i;
  }
  ASSERT_FALSE(fed);
  EXPECT_TRUE(Is(fed.error(), kErrOverBudget));
  EXPECT_EQ(failed_at, 11) << "the eleventh element spent it";
  EXPECT_FALSE(d.Feed(",{}"));
  EXPECT_FALSE(d.Finish());
}

}  // namespace kesh::json::stest
