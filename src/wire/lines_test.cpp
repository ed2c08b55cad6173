/*
 * Checks line splitting, request decoding and sized encoding. The reader tests feed LineReader
 * from Bytes, which controls how the input is cut into reads, and gather the results with ReadAll;
 * one test uses a real pipe instead. The decode and marshal tests share the small Request record.
 * The last test encodes the same rows through both branches of EncodeSizedBy and compares bytes
 * and buffer room.
 */
#include "wire/lines.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kesh::wire {
namespace {

// A read function over fixed bytes, handing out at most `chunk` per call,
// then optionally failing instead of ending.
LineReader::ReadFn Bytes(std::string data, size_t chunk, bool fail_at_end = false) {
  // Kept behind a shared pointer because the lambda's call is const and std::function may copy it:
  // all copies then advance one position.
  auto pos = std::make_shared<size_t>(0);
  auto src = std::make_shared<std::string>(std::move(data));
  return [=](char* buf, size_t n) -> Result<size_t> {
    if (*pos == src->size()) {
      if (fail_at_end) return Fail(Code::kIoError, "connection reset");
      return size_t{0};
    }
    size_t k = std::min({n, chunk, src->size() - *pos});
    std::copy_n(src->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// Copies each view into a string, since the next call to Next() may move or overwrite the buffer.
// On an error the lines read before it are still returned.
std::vector<std::string> ReadAll(LineReader& r, std::optional<Error>* err = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto got = r.Next();
    if (!got) {
      if (err) *err = got.error();
      return lines;
    }
    if (!*got) return lines;
    lines.emplace_back(**got);
  }
}

TEST(LineReaderTest, SplitsDropsCarriageReturnsAndSkipsEmptyLines) {
  // Holds a line ended by CR LF, a bare feed, a line of only a carriage return, and a last line
  // without a feed. Chunks of one byte put the CR and its LF in separate reads.
  const std::string input = "{\"a\":1}\r\n\n\r\n{\"b\":2}\n{\"c\":3}";
  for (size_t chunk : {1, 3, 1000}) {
    SCOPED_TRACE(chunk);
    LineReader r(Bytes(input, chunk));
    EXPECT_EQ(ReadAll(r), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
  }
}

TEST(LineReaderTest, BoundIncludesTheLineFeed) {
  const std::string fits(kMaxLine - 1, 'x');
  {
    LineReader r(Bytes(fits + "\nnext\n", 1 << 16));
    std::vector<std::string> lines = ReadAll(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), kMaxLine - 1);
    EXPECT_EQ(lines[1], "next");
    EXPECT_EQ(r.buffer_size(), kMaxLine);
  }
  {
    LineReader r(Bytes("short\n" + fits + "x\nnext\n", 1 << 16));
    std::optional<Error> err;
    std::vector<std::string> lines = ReadAll(r, &err);
    EXPECT_EQ(lines, std::vector<std::string>{"short"});
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, kErrLineTooLong));
    // The stream stays failed.
    auto again = r.Next();
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), kErrLineTooLong));
  }
}

TEST(LineReaderTest, BufferGrowsOnlyWhenALineNeedsIt) {
  std::string many;
  // 5000 lines of 16 bytes make 80,000 bytes, more than the 65,536 of the buffer, so this passes
  // only if the room of returned lines is reused.
  for (int i = 0; i < 5000; ++i) many += "{\"type\":\"ping\"}\n";  // 80 KB of short lines
  LineReader r(Bytes(many, 4096));
  EXPECT_EQ(ReadAll(r).size(), 5000u);
  EXPECT_EQ(r.buffer_size(), kInitialLineBuffer);

  // 100,001 bytes with the feed do not fit in 65,536, so the buffer doubles once, to 131,072.
  LineReader big(Bytes(std::string(100'000, 'y') + "\n", 4096));
  EXPECT_EQ(ReadAll(big).size(), 1u);
  EXPECT_EQ(big.buffer_size(), 2 * kInitialLineBuffer);
}

TEST(LineReaderTest, ReadErrorComesAfterTheCompleteLines) {
  // The unfinished "part" is never returned: only the end of the stream turns a partial line into
  // a line, and here an error comes instead.
  LineReader r(Bytes("one\ntwo\npart", 5, /*fail_at_end=*/true));
  std::optional<Error> err;
  EXPECT_EQ(ReadAll(r, &err), (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), Code::kIoError);
  EXPECT_EQ(err->text(), "connection reset");
}

TEST(LineReaderTest, ReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    const std::string text = "{\"type\":\"subscribe\"}\n{\"type\":\"ping\"}\r\n";
    for (char c : text) ASSERT_EQ(write(w, &c, 1), 1);
    // Closing the write end is what makes read return 0; without it ReadAll would wait forever and
    // the join below would not be reached.
    close(w);
  });
  LineReader r(FdReader(fds[0]));
  EXPECT_EQ(ReadAll(r),
            (std::vector<std::string>{"{\"type\":\"subscribe\"}", "{\"type\":\"ping\"}"}));
  writer.join();
  close(fds[0]);
}

struct Request {
  std::string type;
  std::vector<std::string> topics;
  int64_t protocol = 0;
};
KESH_JSON_RECORD(Request,
    KESH_F(type, "type"),
    KESH_F(topics, "topics"),
    KESH_F(protocol, "protocol"));

TEST(DecodeLineTest, MatchesKeysLooselyAndRefusesWrongKinds) {
  Result<Request> ok =
      DecodeLine<Request>(R"({"TYPE":"subscribe","Topics":["agents"],"extra":{"x":1}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->type, "subscribe");
  EXPECT_EQ(ok->topics, std::vector<std::string>{"agents"});

  struct Bad {
    const char* line;
    const char* says;
  };
  // The first two parse but hold a wrong kind, and the error names the member; the next two are
  // valid JSON but no object; the last two fail in the parser, one for being cut short and one for
  // a second value on the line.
  const Bad cases[] = {
      {R"({"type":"subscribe","topics":"agents"})", "Request.topics"},
      {R"({"protocol":"2"})", "Request.protocol"},
      {R"(["subscribe"])", "array"},
      {"null", "null"},
      {"{\"type\":", "unexpected end of JSON input"},
      {R"({"type":"a"} {"type":"b"})", "invalid character"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Request> got = DecodeLine<Request>(c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
  }
}

TEST(MarshalLineTest, EscapesMarkupAndEndsWithLineFeed) {
  // The bytes e2 80 a8 are U+2028 and ff is not valid UTF-8. The empty topics list is written as
  // null because its table line has no kAlwaysArray.
  Request r{"x<b>&\xe2\x80\xa8\xff", {}, 0};
  Result<std::string> line = MarshalLine(r);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"type\":\"x\\u003cb\\u003e\\u0026\\u2028\\ufffd\",\"topics\":null,\"protocol\":0}"
            "\n");
}

}  // namespace
}  // namespace kesh::wire

namespace kesh::wire {
namespace {

// Has the same table as Whole, so the same rows give the same bytes; only the flag differs, and it
// picks the branch of EncodeSizedBy.
struct Pieces {
  static constexpr bool kEncodesInPieces = true;
  std::vector<std::string> rows;
};
KESH_JSON_RECORD(Pieces, KESH_F(rows, "rows"));

struct Whole {
  std::vector<std::string> rows;
};
KESH_JSON_RECORD(Whole, KESH_F(rows, "rows"));

// A document sized by the last one gives the same bytes whatever the last
// size was; one that is written in pieces is held in room of at most its
// exact size once it outgrew the last, and within an eighth above a last
// size it fits.
TEST(EncodeSized, SameBytesAndRoomNearTheSizeWhateverTheLastWas) {
  struct Case {
    const char* name;
    size_t last;  // the last size, 0 for none
    int rows;
  };
  // Three rows encode to 55 bytes and 40,000 rows to 748,900, so a last size of 300,000 gives room
  // for 337,564 and is outgrown.
  const Case cases[] = {
      {"no last size, small", 0, 3},
      {"no last size, large", 0, 40000},
      {"outgrew a small last size", 100, 40000},
      {"outgrew a large last size", 300000, 40000},
      {"the same as the last", 0, 40000},  // last set below from the document itself
      {"shrank", 5 << 20, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces p;
    Whole w;
    for (int i = 0; i < c.rows; ++i) p.rows.push_back("row number " + std::to_string(i));
    w.rows = p.rows;
    const std::string want = json::Encode(p).value();
    const size_t last_size = std::string_view(c.name) == "the same as the last" ? want.size() : c.last;
    std::atomic<size_t> last{last_size}, last_whole{last_size};
    Result<std::string> got = EncodeSized(p, last);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(last.load(), want.size());
    // The same sum as in EncodeSizedBy, except that a last size of 0 gives 64 here; the 55-byte
    // document stays below that.
    const size_t room = last_size + last_size / 8 + 64;
    if (want.size() > room) {
      EXPECT_EQ(got->capacity(), want.size()) << "outgrown: written again into its exact size";
    } else {
      EXPECT_LE(got->capacity(), std::max<size_t>(room, 64 << 10) + 16);
    }
    // Only the bytes are compared: this branch appends to a string that may grow as it likes, so
    // its capacity is not held to the exact size.
    Result<std::string> whole = EncodeSized(w, last_whole);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, want);
  }
}

}  // namespace
}  // namespace kesh::wire
