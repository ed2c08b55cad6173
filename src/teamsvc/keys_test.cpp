/*
 * Pins the exact output of the key and code functions, and of the remote, wording and timestamp
 * helpers from words.h and stamp.h. Most tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the row that failed. Minting is tested with the system's randomness for
 * shape, with a fixed source for exact characters, and with a failing source for the error text.
 */
#include "teamsvc/keys.h"

#include <set>

#include <gtest/gtest.h>

#include "teamsvc/stamp.h"
#include "teamsvc/words.h"

namespace kesh::teamsvc {
namespace {

// Upper-case digits fail, and an empty string passes, so the callers check the length separately.
bool allHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(TeamKeys, KeysCodesAndIdsHaveTheirShapesAndDiffer) {
  Result<std::string> a = MintKey(nullptr), b = MintKey(nullptr);
  ASSERT_TRUE(a && b);
  // The 4 characters of the prefix and 2 hex digits for each of 32 bytes.
  EXPECT_EQ(a->size(), 68u);
  EXPECT_TRUE(a->starts_with(kKeyPrefix));
  EXPECT_TRUE(allHex(a->substr(4)));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One code shows only 12 of the 32 characters, so a stray letter could slip by; 200 codes draw
  // 2,400. The length of 14 is 12 characters and 2 hyphens, at positions 4 and 9.
  for (int i = 0; i < 200; ++i) {
    Result<std::string> code = MintCode(nullptr);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 14u);
    EXPECT_EQ((*code)[4], '-');
    EXPECT_EQ((*code)[9], '-');
    EXPECT_EQ(code->find_first_of("ILOU"), std::string::npos) << *code;
  }
  Result<std::string> id = MintID("t_", nullptr);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 18u);
  EXPECT_TRUE(id->starts_with("t_"));
  EXPECT_TRUE(allHex(id->substr(2)));
  // A random source that fails is the mint's failure, named.
  const RandomSource broken = [](std::span<uint8_t>) -> Status { return Fail(Code::kUnavailable, "no entropy"); };
  // The text before the colon and space comes from the mint, the rest from the source, so each
  // mint must pass its own wording.
  EXPECT_EQ(MintKey(broken).error().text(), "teamsvc: minting a key: no entropy");
  EXPECT_EQ(MintCode(broken).error().text(), "teamsvc: minting an invite code: no entropy");
  EXPECT_EQ(MintID("p_", broken).error().text(), "teamsvc: minting an id: no entropy");
}

TEST(TeamKeys, CodesUseCrockfordInRfc4648BitOrder) {
  // 0x00 0x44 0x32 0x14 0xc7 0x42 0x54 0xb6 → 5-bit groups 0 1 2 3 4 5 6 7 8 9 10 11 …
  const RandomSource fixed = [](std::span<uint8_t> out) -> Status {
    // The groups run from 0 to 11 and so spell the alphabet's first twelve characters. The last 4
    // bits, 0110, would make a thirteenth, C, which must not appear. Copying out.size() bytes fits
    // because MintCode asks for exactly these 8.
    const uint8_t bytes[] = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6};
    std::copy(bytes, bytes + out.size(), out.begin());
    return Ok();
  };
  EXPECT_EQ(MintCode(fixed).value(), "0123-4567-89AB");
}

TEST(TeamKeys, BearerReadsOneSchemeAndOneSpace) {
  struct Case {
    const char* header;
    const char* key;
  };
  // Extra spaces after the scheme are accepted, while a tab in place of the first one is not. The
  // scheme alone, with or without trailing spaces, carries no key.
  const Case cases[] = {
      {"Bearer ksh_abc", "ksh_abc"}, {"bearer ksh_abc", "ksh_abc"}, {"BEARER   ksh_abc  ", "ksh_abc"},
      {"  Bearer ksh_abc", "ksh_abc"}, {"Bearer", ""},           {"Bearer   ", ""},
      {"Bearer\tksh_abc", ""},       {"Basic ksh_abc", ""},      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerOf(c.header), c.key);
  }
}

TEST(TeamKeys, CodesNormaliseOnlyCaseSpacesAndHyphens) {
  EXPECT_EQ(NormalizeCode("abcd-efgh-jkmn"), "ABCDEFGHJKMN");
  EXPECT_EQ(NormalizeCode("  abcd efgh jkmn "), "ABCDEFGHJKMN");
  EXPECT_EQ(NormalizeCode("ABCDEFGHJKMN"), "ABCDEFGHJKMN");
  EXPECT_EQ(NormalizeCode("0BCD-EFGH-JKMN"), "0BCDEFGHJKMN");
  // The letter O and the digit 0 stay different: a code typed with the wrong one does not match.
  EXPECT_NE(NormalizeCode("OBCD-EFGH-JKMN"), NormalizeCode("0BCD-EFGH-JKMN"));
}

TEST(TeamWords, RemotesComeToHostOwnerName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The host is lower-cased while owner and name keep their case. One trailing slash goes, before
  // ".git" is looked for, so "r//" keeps a slash. The user "git" is dropped but "deploy" stays.
  // Upper-case "HTTPS" is not taken as a scheme, and its colon becomes a slash like the one in
  // "git@host:path".
  const Case cases[] = {
      {"https://GitHub.com/Octo/Repo.git/", "github.com/Octo/Repo"},
      {"https://github.com/o/r//", "github.com/o/r/"},
      {"git@GitHub.com:Octo/Repo.git", "github.com/Octo/Repo"},
      {"ssh://git@github.com/o/r.git", "github.com/o/r"},
      {"deploy@Host.COM:o/r", "deploy@host.com/o/r"},
      {"http://github.com/o/r", "github.com/o/r"},
      {"  github.com/O/R  ", "github.com/O/R"},
      {"NoSlash", "NoSlash"},
      {"HTTPS://github.com/o/r", "https///github.com/o/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeRemote(c.in), c.out);
  }
  // The account is the part just before the last, with or without a host; a single part has none.
  EXPECT_EQ(AccountOf("github.com/octo/repo"), "octo");
  EXPECT_EQ(AccountOf("octo/repo"), "octo");
  EXPECT_EQ(AccountOf("repo"), "");
  EXPECT_EQ(FoldLogin("  OctoCat "), "octocat");
}

TEST(TeamWords, ListsAndCountsReadAsEnglish) {
  EXPECT_EQ(EnglishList({}), "");
  EXPECT_EQ(EnglishList({"a"}), "a");
  EXPECT_EQ(EnglishList({"a", "b"}), "a and b");
  EXPECT_EQ(EnglishList({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(Plural(1, "person", "people"), "1 person");
  EXPECT_EQ(Plural(0, "person", "people"), "0 people");
  EXPECT_EQ(Plural(2, "person", "people"), "2 people");
  // Order is by byte, so "B" comes before "a", and the caller's vector must stay as it was.
  const std::vector<std::string> in = {"b", "B", "a"};
  EXPECT_EQ(SortedCopy(in), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(in[0], "b");
}

TEST(TeamStamp, WritesNineDigitsAndReadsLooserText) {
  // The fraction is written in full even when it is zero, so stamps have one width and sort as
  // text in time order.
  EXPECT_EQ(Stamp(FromUnix(1767323045)), "2026-01-02T03:04:05.000000000Z");
  EXPECT_EQ(Stamp(FromUnix(1767323045, 120)), "2026-01-02T03:04:05.000000120Z");
  EXPECT_EQ(Stamp(Time{}), "0001-01-01T00:00:00.000000000Z");
  struct Case {
    const char* text;
    int64_t unix_ns;
    bool ok;
  };
  // The ok column is needed because unix_ns cannot tell success from failure at zero: the year-one
  // stamp reads well and gives 0, and so does unreadable text through UnstampOrZero. The "+02:00"
  // row is the same instant as the row above it, 05:04 there being 03:04 in UTC.
  const Case cases[] = {
      {"2026-01-02T03:04:05.000000120Z", 1767323045000000120, true},
      {"2026-01-02T03:04:05Z", 1767323045000000000, true},
      {"2026-01-02T03:04:05.5Z", 1767323045500000000, true},
      {"2026-01-02T05:04:05.5+02:00", 1767323045500000000, true},
      {"0001-01-01T00:00:00.000000000Z", 0, true},
      {"", 0, false},
      {"yesterday", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = Unstamp(c.text);
    EXPECT_EQ(static_cast<bool>(t), c.ok);
    EXPECT_EQ(UnixNano(UnstampOrZero(c.text)), c.unix_ns);
  }
  // An absent stamp and an unreadable one both come out as the zero time, with no error to tell
  // them apart.
  EXPECT_TRUE(IsZero(NullStamp(std::nullopt)));
  EXPECT_TRUE(IsZero(NullStamp(std::string("garbage"))));
}

}  // namespace
}  // namespace kesh::teamsvc
