#include "work/eventanswer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kesh::work {
namespace {

TEST(SatisfiedByCheck, Cases) {
  const std::string noURL =
      "satisfied_by names the pull request by its `url`, or by its `number` and `repo` together "
      "(`github.com/Owner/name`, or `Owner/name` on GitHub) — Kesh does not guess which repository a bare "
      "number is in.";
  struct Case {
    std::string name;
    std::optional<SatisfiedBy> given;
    std::string kind;
    std::string wantURL;      // empty with no refusal: nothing declared
    std::string wantRefusal;  // a prefix
  } cases[] = {
      {"absent", std::nullopt, "words", "", ""},
      {"all empty", SatisfiedBy{" ", " ", " ", " "}, "words", "", ""},
      {"only merged", SatisfiedBy{"", "", "", "merged"}, "words", "", noURL},
      {"closed", SatisfiedBy{"https://github.com/a/b/pull/1", "", "", "Closed"}, "words", "",
       "satisfied_by can only name a pull request MERGING — \"Closed\" is not a state that answers a question "
       "for you. Leave it out and your owner answers it."},
      {"one_of", SatisfiedBy{"https://github.com/a/b/pull/1", "", "", ""}, "one_of", "",
       "satisfied_by is for a `words` question:"},
      {"repo and number", SatisfiedBy{"", "acme/shop", "#42", ""}, "words", "https://github.com/acme/shop/pull/42", ""},
      {"own host", SatisfiedBy{"", "/git.example.org/acme/shop/", "42", "MERGED"}, "words",
       "https://git.example.org/acme/shop/pull/42", ""},
      {"four parts", SatisfiedBy{"", "a/b/c/d", "42", ""}, "words", "",
       "satisfied_by's `repo` is `github.com/Owner/name`, or `Owner/name` on GitHub — \"a/b/c/d\" is neither."},
      {"bad number", SatisfiedBy{"", "acme/shop", "42a", ""}, "words", "",
       "satisfied_by's `number` is the pull request's number, digits only — \"42a\" is not one."},
      {"url wins", SatisfiedBy{"https://github.com/acme/shop/pull/7", "other/repo", "9", ""}, "words",
       "https://github.com/acme/shop/pull/7", ""},
      {"issue link", SatisfiedBy{"https://github.com/acme/shop/issues/42", "", "", ""}, "words", "",
       "satisfied_by's `url` must be a pull request's own link — \"https://github.com/acme/shop/issues/42\""},
      {"files link", SatisfiedBy{"https://github.com/acme/shop/pull/42/files", "", "", ""}, "words", "",
       "satisfied_by's `url` must be a pull request's own link — "},
      {"pulls and case", SatisfiedBy{"HTTPS://GitHub.com/Acme/Shop/pulls/42#x", "", "", ""}, "words",
       "https://github.com/Acme/Shop/pull/42", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeSatisfiedBy("T-4", c.given, c.kind);
    if (!c.wantRefusal.empty()) {
      ASSERT_FALSE(got);
      const Refusal* r = AsRefusal(got.error());
      ASSERT_NE(r, nullptr) << got.error().text();
      EXPECT_TRUE(r->sentence.starts_with(c.wantRefusal)) << r->sentence;
      EXPECT_EQ(r->task, "T-4");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    if (c.wantURL.empty()) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->declared.URL, c.wantURL);
    EXPECT_EQ((*got)->declared.State, "merged");
    EXPECT_EQ((*got)->ref.Kind, "pull_request");
    EXPECT_EQ((*got)->declared.Number, (*got)->ref.ID);
  }
}

TEST(SatisfiedByCheck, RefIsLowerCasedRepoAndNumber) {
  auto got = normalizeSatisfiedBy("T-1", SatisfiedBy{"https://github.com/Acme/Shop/pull/42", "", "", ""}, "words");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ref.Repo, "github.com/acme/shop");
  EXPECT_EQ((*got)->declared.Repo, "github.com/acme/shop");
  EXPECT_EQ((*got)->ref.ID, "42");
}

}  // namespace
}  // namespace kesh::work
