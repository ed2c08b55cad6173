#pragma once
// Declares a contract record's JSON codec in its header and defines it from
// the record's table in one source file. Topic records are large and nested;
// instantiating their encoders in every file that includes a topic header
// (the registry, the engine, the server, every test) costs more compile time
// than the rest of those files. With these macros the header holds the struct
// and one line, the source file holds the KESH_JSON_RECORD table and one line,
// and every includer reaches the encoder through an ordinary call.
//
//   // wire/topics_x.h, after the struct, at global scope:
//   KESH_WIRE_CODEC(Thing);
//   // wire/topics_x.cpp, in namespace kesh::wire:
//   KESH_JSON_RECORD(Thing, KESH_F(id, "id"), ...);
//   // then at global scope:
//   KESH_WIRE_CODEC_BY_TABLE(Thing);
//
// A record written in a shape of its own defines Encode by hand instead of
// using KESH_WIRE_CODEC_BY_TABLE (see Observed in wire/run_records.cpp).
// Records declared this way count as never empty for omit empty and as zero
// for omit zero when equal to a default-made one (they must be comparable).

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"

#define KESH_WIRE_CODEC(Type)                                                           \
  namespace kesh::json {                                                                \
  template <>                                                                           \
  struct Codec<::kesh::wire::Type> {                                                    \
    static constexpr std::string_view kTypeName = "wire." #Type;                        \
    static void Encode(Writer& w, const ::kesh::wire::Type& v);                         \
    static ::kesh::Status Decode(DecodeState& st, const Value& v, ::kesh::wire::Type& out); \
    static bool IsZero(const ::kesh::wire::Type& v);                                    \
  };                                                                                    \
  }                                                                                     \
  static_assert(true)

// Decode and IsZero from the table (and Encode too, in the _BY_TABLE form).
#define KESH_WIRE_CODEC_READ_BY_TABLE(Type)                                             \
  ::kesh::Status kesh::json::Codec<::kesh::wire::Type>::Decode(                         \
      DecodeState& st, const Value& v, ::kesh::wire::Type& out) {                       \
    if (v.IsNull()) return ::kesh::Ok();                                                \
    if (!v.IsObject()) return ::kesh::Fail(st.TypeError(v, kTypeName));                 \
    return internal::DecodeRecord(st, v, out);                                          \
  }                                                                                     \
  bool kesh::json::Codec<::kesh::wire::Type>::IsZero(const ::kesh::wire::Type& v) {     \
    return v == ::kesh::wire::Type{};                                                   \
  }                                                                                     \
  static_assert(true)

#define KESH_WIRE_CODEC_BY_TABLE(Type)                                                  \
  void kesh::json::Codec<::kesh::wire::Type>::Encode(Writer& w,                         \
                                                     const ::kesh::wire::Type& v) {     \
    internal::EncodeRecord(w, v);                                                       \
  }                                                                                     \
  KESH_WIRE_CODEC_READ_BY_TABLE(Type)

namespace kesh::wire::internal {

// Writes {"note": note}: the shape of a topic whose note stands in for its
// missing list.
inline void EncodeNoteAlone(json::Writer& w, std::string_view note) {
  w.BeginObject();
  w.Key("note");
  w.String(note);
  w.EndObject();
}

}  // namespace kesh::wire::internal
