#pragma once
// The refusal sentence of a failed call, for tests that compare it: "" when
// the call succeeded, the error's text (marked) when it failed otherwise.

#include <string>

#include "base/error.h"

namespace kesh::work::testdata {

inline std::string sentenceOf(const Status& s) {
  if (s) return "";
  const Refusal* r = AsRefusal(s.error());
  return r ? r->sentence : "not a refusal: " + s.error().text();
}
template <class T>
std::string sentenceOf(const Result<T>& s) {
  if (s) return "";
  const Refusal* r = AsRefusal(s.error());
  return r ? r->sentence : "not a refusal: " + s.error().text();
}

}  // namespace kesh::work::testdata
