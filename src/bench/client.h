#pragma once
// The bench's own client of the daemon's socket: one request a line out,
// one line at a time in before a deadline, with when its first and last
// bytes arrived, and the three things the measurements read from a line
// (outputs rows, a review result, a snapshot's topics). One thread uses a
// Client at a time; it holds no lock.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "wire/commands/agents.h"

namespace kesh::bench {

using Steady = std::chrono::steady_clock::time_point;

struct OutputRow {
  std::string ID;
  bool Reviewed = false;
};
KESH_JSON_RECORD(OutputRow, KESH_F(ID, "id"), KESH_F(Reviewed, "reviewed"));
struct OutputRows {
  std::vector<OutputRow> Outputs;
};
KESH_JSON_RECORD(OutputRows, KESH_F(Outputs, "outputs"));

struct Line {
  std::string Type;
  std::string Topic;
  json::Raw Data;
  std::string Error;
  int64_t Bytes = 0;  // without the line feed
  Steady At{};        // when the whole line had arrived
  std::string raw;
  std::map<std::string, std::string> parts;  // a snapshot's data by topic

  // The line as a review_output_result.
  bool ReviewResult(wire::ReviewOutputResult& out) const;
  // The rows of an outputs update, or of a snapshot's outputs part.
  bool Outputs(OutputRows& out) const;
  // A snapshot's topics that are present and not null.
  int64_t SnapshotTopics() const;
};

// The line's members; "bench: a line from the daemon does not parse: …" or
// "bench: a line from the daemon has no type".
kesh::Result<Line> ParseLine(std::string_view bytes);

// Errors a read's deadline gives carry this sentinel.
inline constexpr Sentinel kErrTimeout{"i/o timeout", Code::kDeadlineExceeded};
// True when err or a cause reports a passed deadline.
bool IsTimeout(const Error& err);

class Client {
 public:
  static kesh::Result<Client> Dial(const std::string& path, Duration limit);
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  Status Close();
  // One compact JSON line, written with one write.
  template <class T>
  Status Send(const T& v) {
    KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(v));
    return SendText(std::move(text));
  }
  Status SendText(std::string text);
  // Every topic of the contract in snapshot order; no client, no protocol.
  Status Subscribe();
  // The next line before the deadline. A line cut by the deadline is kept
  // and finished by the next call, whose FirstByte stays the first call's.
  kesh::Result<Line> ReadLine(Steady deadline);

  Steady FirstByte{};

 private:
  explicit Client(int fd) : fd_(fd) {}
  Status Fill(Steady deadline);
  int fd_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
  bool in_line_ = false;
};

std::vector<std::string> Unreviewed(const OutputRows& rows);
// The first row of id decides; a row that left the topic counts as applied.
bool Applied(const OutputRows& rows, const std::string& id);

// The topic names of the contract, in snapshot order.
const std::vector<std::string>& Topics();

}  // namespace kesh::bench
