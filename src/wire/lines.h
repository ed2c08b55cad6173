#pragma once
// The framing of the socket contract: one JSON object in UTF-8 per line, each
// followed by one line feed, in both directions. Lines the daemon reads are
// bounded (kMaxLine, line feed included); lines it writes are not.
//
// Writing: every record goes through the contract's encoder rules (base/json.h
// defaults: compact, keys in table order, map keys ascending, `<` `>` `&`
// U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD).
// Reading: DecodeLine<Request>(line) — keys matched exactly, else without
// regard to case; unknown keys ignored; a value of the wrong JSON kind, or a
// line that is not one JSON object, fails the decode.
//
// LineReader is used by one thread (a connection's reader); it owns its
// buffer and borrows nothing but its read function.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace kesh::wire {

// A line read, together with its line feed, must fit in 1 MiB.
inline constexpr size_t kMaxLine = 1 << 20;
// The reader's buffer starts here and doubles up to kMaxLine.
inline constexpr size_t kInitialLineBuffer = 64 << 10;

inline constexpr Sentinel kErrLineTooLong{"wire: line longer than the 1 MiB bound",
                                          Code::kInvalidArgument};

// Splits a byte stream into lines. A carriage return just before the line
// feed is dropped; empty lines are skipped; a last line without a line feed
// is returned at the end of the stream.
class LineReader {
 public:
  // Reads up to n bytes into buf; 0 means the end of the stream.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  explicit LineReader(ReadFn read, size_t max_line = kMaxLine,
                      size_t initial_buffer = kInitialLineBuffer);

  // The next non-empty line without its line feed, or nullopt at the end of
  // the stream. The view is valid until the next call. Errors: kErrLineTooLong
  // for a line that does not fit the bound (the stream is then unusable, and
  // every later call gives the same error), or the read function's error.
  [[nodiscard]] Result<std::optional<std::string_view>> Next();

  // The current buffer size (it grows by doubling only when a line needs it).
  size_t buffer_size() const { return buf_.size(); }

 private:
  ReadFn read_;
  size_t max_line_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // one past the last byte read
  size_t scan_ = 0;   // bytes before this (from start_) hold no line feed
  bool eof_ = false;
  std::optional<Error> err_;
};

// A read function over a file descriptor (retrying EINTR); the caller keeps
// the descriptor open while the reader lives.
LineReader::ReadFn FdReader(int fd);

// A record whose codecs never read back the bytes they wrote (so that it
// may be written by a streaming json::Writer) says so with
//   static constexpr bool kEncodesInPieces = true;
template <class T>
concept EncodesInPieces = requires { requires T::kEncodesInPieces; };

// The JSON of v, with the output reserved at the size `last` says the last
// encoding took (and `last` then set to this one's). A document that grows
// by doubling its buffer holds up to three times its size while it copies,
// and keeps twice its size afterwards; with the room of the last size a
// steady topic is written in place. A record that EncodesInPieces never
// grows its buffer at all: it is written a piece at a time into that room,
// and once a piece does not fit the rest is only counted and the whole
// written again into room of its exact size, so a document that outgrew
// its last size costs a second pass instead of its size twice over.
// The same for what `write` writes (one value, through the writer it is
// given); `pieces` when nothing it calls reads back the bytes written.
template <class WriteFn>
[[nodiscard]] Result<std::string> EncodeSizedBy(std::atomic<size_t>& last, bool pieces, const WriteFn& write) {
  const size_t hint = last.load(std::memory_order_relaxed);
  const size_t room = hint > 0 ? hint + hint / 8 + 64 : 0;
  std::string out;
  const auto whole = [&]() -> ::kesh::Status {
    json::Writer w(out);
    write(w);
    if (!w.ok()) {
      out.clear();
      return w.status();
    }
    return Ok();
  };
  if (pieces) {
    out.reserve(std::max<size_t>(room, 64 << 10));
    size_t total = 0;
    bool spilled = false;
    const json::Sink sink = [&](std::string_view piece) -> ::kesh::Status {
      total += piece.size();
      if (spilled) return Ok();
      if (out.size() + piece.size() <= out.capacity()) {
        out.append(piece);
        return Ok();
      }
      spilled = true;
      std::string().swap(out);
      return Ok();
    };
    {
      std::string buf;
      buf.reserve(json::kSinkChunk + json::kSinkChunk / 4);
      json::Writer w(buf, json::Options{}, &sink);
      write(w);
      KESH_TRY(w.Flush());
    }
    if (spilled) {
      out.reserve(total);
      KESH_TRY(whole());
    }
  } else {
    if (room > 0) out.reserve(room);
    KESH_TRY(whole());
  }
  last.store(out.size(), std::memory_order_relaxed);
  return out;
}

template <class T>
[[nodiscard]] Result<std::string> EncodeSized(const T& v, std::atomic<size_t>& last) {
  return EncodeSizedBy(last, EncodesInPieces<T>, [&v](json::Writer& w) { json::Write(w, v); });
}

// The JSON of v, sized by the last encoding of a T (EncodeSized). Large
// documents (list topics, their change keys) otherwise pay for every
// doubling of the buffer in copies and fresh pages; this makes re-rendering
// a 1 MB topic several times cheaper. Safe for concurrent use.
template <class T>
[[nodiscard]] Result<std::string> EncodeLikeLast(const T& v) {
  static std::atomic<size_t> last{0};
  return EncodeSized(v, last);
}

// The JSON of v followed by a line feed.
template <class T>
[[nodiscard]] Result<std::string> MarshalLine(const T& v) {
  std::string out;
  KESH_TRY(json::EncodeTo(out, v));
  out.push_back('\n');
  return out;
}

// Decodes one request line into T. Errors (kInvalidArgument): the JSON syntax
// error, a line that is not an object, or the type error naming the member.
template <class T>
[[nodiscard]] Result<T> DecodeLine(std::string_view line) {
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(line));
  if (!doc.root().IsObject()) {
    return Fail(Code::kInvalidArgument,
                "json: cannot unmarshal " + std::string(doc.root().KindName()) +
                    " into a request record");
  }
  T out{};
  KESH_TRY(json::DecodeValue(doc.root(), out));
  return out;
}

}  // namespace kesh::wire
