/*
 * Checks that the mask stands in for a secret in streams, FormatV, String and JSON output, while
 * Reveal and decoding still give the real value.
 */
#include "base/text/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/text/fmtv.h"
#include "base/json_record.h"

namespace kesh {
namespace {

struct Holder {
  std::string name;
  Secret token;
  Secret spare;
};
KESH_JSON_RECORD(Holder, KESH_F(name, "name"), KESH_F(token, "token"),
                 KESH_F(spare, "spare", json::kOmitEmpty));

TEST(Secret, EveryTextFormIsWithheld) {
  Secret s("tok-123");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[withheld]");
  EXPECT_EQ(FormatV(s), "[withheld]");
  EXPECT_EQ(s.String(), "[withheld]");
  EXPECT_EQ(s.Reveal(), "tok-123");
}

TEST(Secret, EncodesWithheldAndDecodesTheValue) {
  Holder h{"a", Secret("tok-123"), Secret()};
  Result<std::string> line = json::Encode(h);
  ASSERT_TRUE(line) << line.error().text();
  // The token is masked though it is set; the spare is left out because kOmitEmpty asks the codec,
  // and an empty secret counts as empty.
  EXPECT_EQ(*line, R"({"name":"a","token":"[withheld]"})");
  EXPECT_EQ(line->find("tok-123"), std::string::npos);

  Result<Holder> back = json::Decode<Holder>(R"({"name":"a","token":"tok-123","spare":null})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->token.Reveal(), "tok-123");
  EXPECT_TRUE(back->spare.empty());

  // The codec supplies only the word "string"; the record and field path in the message show that
  // the decode state tracks where it is.
  Result<Holder> bad = json::Decode<Holder>(R"({"token":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field Holder.token of type string");
}

}  // namespace
}  // namespace kesh
