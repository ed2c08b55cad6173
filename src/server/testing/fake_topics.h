#pragma once
// Small topic records for the server's tests and benchmarks: a plain topic,
// a list topic with a steady key and ids, and a topic that cannot be
// rendered.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "wire/lines.h"
#include "wire/snapshot.h"

namespace kesh::server::fakes {

// Plain topics: the change key is the JSON. A NaN value makes the rendering
// fail.
#define KESH_FAKE_PLAIN(Name, key)                          \
  struct Name {                                             \
    static constexpr std::string_view kTopic = key;         \
    std::string text;                                       \
    double value = 0;                                       \
  };                                                        \
  KESH_JSON_RECORD(Name, KESH_F(text, "text"), KESH_F(value, "value"))
KESH_FAKE_PLAIN(Health, "health");
KESH_FAKE_PLAIN(Runtimes, "runtimes");
KESH_FAKE_PLAIN(Spend, "spend");
KESH_FAKE_PLAIN(Outputs, "outputs");
#undef KESH_FAKE_PLAIN

struct Row {
  std::string id;
  std::string name;
  int64_t quiet_s = 0;  // moves with the clock
  std::string pad;
};
KESH_JSON_RECORD(Row,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(quiet_s, "quiet_s"),
    KESH_F(pad, "pad", json::kOmitEmpty));

// A list topic with a steady key (ages blanked) and heartbeats.
struct Agents {
  static constexpr std::string_view kTopic = "agents";
  std::vector<Row> agents;
  std::string note;

  Result<std::string> SteadyKey() const {
    Agents copy = *this;
    for (Row& r : copy.agents) r.quiet_s = 0;
    return wire::EncodeLikeLast(copy);
  }
};
KESH_JSON_RECORD(Agents,
    KESH_F(agents, "agents"),
    KESH_F(note, "note"));

// Rows r0..r(n-1), each padded to about pad bytes.
inline std::vector<Row> Rows(int n, size_t pad = 0) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back(Row{"r" + std::to_string(i), "agent " + std::to_string(i), 0,
                       std::string(pad, 'p')});
  }
  return rows;
}

inline wire::TopicValue FailingHealth() {
  return wire::TopicValue::Of(Health{"bad", std::numeric_limits<double>::quiet_NaN()});
}

}  // namespace kesh::server::fakes

