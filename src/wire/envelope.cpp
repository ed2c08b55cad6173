/*
 * Builds the daemon's own lines by encoding a small envelope and splicing topic bytes, already
 * JSON, in behind it. Update lines and snapshot lines both start from EnvelopeHead, whose missing
 * closing brace is put back after the data. A snapshot is first cut into glue pieces and an order,
 * and SnapshotLine then joins them with the topics' bytes. Error and pong lines take no data, so
 * they are encoded whole and only gain a line feed.
 */
#include "wire/envelope.h"

#include <algorithm>
#include <vector>

namespace kesh::wire {

namespace {

// Envelopes hold only plain text, numbers and times, so their encoding
// cannot fail; a failure here would be a fault in the encoder itself.
std::string EncodeEnvelope(const Envelope& env) {
  Result<std::string> out = json::Encode(env);
  // The fallback keeps one character because EnvelopeHead calls pop_back, which is undefined on an
  // empty string.
  return out ? std::move(*out) : std::string("{");
}

void AppendDataTail(std::string& line, std::string_view data) {
  line.append(data);
  line.append("}\n");
}

constexpr std::string_view kDataKey = ",\"data\":";

}  // namespace

std::string EnvelopeHead(const Envelope& env) {
  std::string head;
  if (env.data.empty()) {
    head = EncodeEnvelope(env);
  } else {
    // Copied only when data is held: encoded here, it would put a second "data" key ahead of the
    // spliced one.
    Envelope bare = env;
    bare.data = {};
    head = EncodeEnvelope(bare);
  }
  head.pop_back();  // the closing brace
  return head;
}

std::string LineOf(std::string_view data, const Envelope& env) {
  std::string line = EnvelopeHead(env);
  // The 2 counts the closing brace and the line feed that AppendDataTail adds.
  line.reserve(line.size() + kDataKey.size() + data.size() + 2);
  line.append(kDataKey);
  AppendDataTail(line, data);
  return line;
}

namespace {

Envelope UpdateEnvelope(Time at, std::string_view topic, int64_t rev, std::string_view cause) {
  Envelope env;
  env.type = kTypeUpdate;
  env.at = at;
  env.topic = topic;
  env.rev = Rev::One(rev);
  env.cause = cause;
  return env;
}

}  // namespace

std::string UpdateLine(Time at, std::string_view topic, int64_t rev, std::string_view cause,
                       std::string_view data) {
  return LineOf(data, UpdateEnvelope(at, topic, rev, cause));
}

std::string UpdateHead(Time at, std::string_view topic, int64_t rev, std::string_view cause) {
  std::string head = EnvelopeHead(UpdateEnvelope(at, topic, rev, cause));
  head.append(kDataKey);
  return head;
}

SnapshotPieces SnapshotLinePieces(Time at, const Revs& revs, std::span<const TopicBytes> topics,
                                  int protocol, bool behind) {
  Envelope env;
  env.type = kTypeSnapshot;
  // Zero makes the encoder omit the key, so level 1 writes no protocol while level 3 writes
  // "protocol":3.
  env.protocol = protocol >= 2 ? protocol : 0;
  env.at = at;
  env.behind = behind;
  // Left unset for empty revs, so the rev key is omitted instead of written as {}.
  if (!revs.empty()) env.rev = Rev::Many(revs);

  SnapshotPieces p;
  p.order.resize(topics.size());
  for (size_t i = 0; i < topics.size(); ++i) p.order[i] = i;
  // Sorts indices, leaving the caller's span as it is: topics work, agents give order {1, 0}.
  std::sort(p.order.begin(), p.order.end(),
            [&](size_t a, size_t b) { return topics[a].topic < topics[b].topic; });

  p.glue.reserve(topics.size() + 1);
  std::string glue = EnvelopeHead(env);
  glue.append(kDataKey);
  glue.push_back('{');
  bool first = true;
  for (size_t i : p.order) {
    if (!first) glue.push_back(',');
    first = false;
    json::AppendString(glue, topics[i].topic);
    glue.push_back(':');
    p.glue.push_back(std::move(glue));
    // A moved-from string has unspecified content, so the next piece starts from a fresh one.
    glue = std::string();
  }
  // Closes the data object, then the envelope. With no topics this lands on the head itself,
  // giving a single piece that ends in "data":{}}.
  glue.append("}}\n");
  p.glue.push_back(std::move(glue));
  return p;
}

std::string SnapshotLine(Time at, const Revs& revs, std::span<const TopicBytes> topics,
                         int protocol, bool behind) {
  const SnapshotPieces p = SnapshotLinePieces(at, revs, topics, protocol, behind);
  size_t size = 0;
  for (const std::string& g : p.glue) size += g.size();
  for (const TopicBytes& t : topics) size += t.bytes.size();
  std::string line;
  line.reserve(size);
  for (size_t i = 0; i < p.order.size(); ++i) {
    line.append(p.glue[i]);
    line.append(topics[p.order[i]].bytes);
  }
  // There is one more glue piece than topics, so the closing piece is left over after the loop.
  line.append(p.glue.back());
  return line;
}

std::string ErrorLine(Time at, std::string_view topic, std::string_view error,
                      const RequestID& id) {
  Envelope env;
  env.type = kTypeError;
  env.at = at;
  env.topic = topic;
  env.id = id;
  env.error = error;
  std::string line = EncodeEnvelope(env);
  line.push_back('\n');
  return line;
}

std::string PongLine(Time at) {
  Envelope env;
  env.type = kTypePong;
  env.at = at;
  std::string line = EncodeEnvelope(env);
  line.push_back('\n');
  return line;
}

}  // namespace kesh::wire
