/*
 * Picks a refusal's own sentence, or else the error's text.
 */
#include "team/sentence.h"

namespace kesh::team {

std::string SentenceOf(const Error& err) {
  if (const Refusal* r = AsRefusal(err)) return r->sentence;
  return err.text();
}

}  // namespace kesh::team
