// The project's JSON reader: a document walked whole, and a record read
// through its descriptor (times, lists, maps and raw members).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_time.h"

namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};
KESH_JSON_RECORD(Inner, KESH_F(name, "name"), KESH_F(n, "n", kesh::json::kOmitEmpty));

struct Shape {
  std::string type;
  kesh::Time at;
  kesh::Time precise;
  std::optional<kesh::Time> stored;
  double f = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, Inner> map;
  std::vector<Inner> records;
  kesh::json::Raw raw;
};
KESH_JSON_RECORD(Shape, KESH_F(type, "type"), KESH_F(at, "at", kesh::json::kTimeSeconds),
                 KESH_F(precise, "precise", kesh::json::kTimeNano),
                 KESH_F(stored, "stored", kesh::json::kTimeNine), KESH_F(f, "f"),
                 KESH_F(b, "b"), KESH_F(list, "list"), KESH_F(map, "map"),
                 KESH_F(records, "records"), KESH_F(raw, "raw"));

void Walk(kesh::json::Value v, int depth) {
  if (depth > 64) return;
  (void)v.RawText();
  if (v.IsObject()) {
    v.ForEachMember([&](std::string_view, kesh::json::Value m) {
      Walk(m, depth + 1);
      return true;
    });
  } else if (v.IsArray()) {
    v.ForEachElement([&](kesh::json::Value e) {
      Walk(e, depth + 1);
      return true;
    });
  } else {
    (void)v.String();
    (void)v.Int();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = kesh::json::Document::Parse(text)) Walk(doc->root(), 0);
  if (auto rec = kesh::json::Decode<Shape>(text)) (void)kesh::json::Encode(*rec);
  return 0;
}
