#include "wire/envelope.h"

#include <algorithm>
#include <vector>

namespace kesh::wire {

namespace {

// Envelopes hold only plain text, numbers and times, so their encoding
// cannot fail; a failure here would be a fault in the encoder itself.
std::string EncodeEnvelope(const Envelope& env) {
  Result<std::string> out = json::Encode(env);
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
    Envelope bare = env;
    bare.data = {};
    head = EncodeEnvelope(bare);
  }
  head.pop_back();  // the closing brace
  return head;
}

std::string LineOf(std::string_view data, const Envelope& env) {
  std::string line = EnvelopeHead(env);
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

std::string SnapshotLine(Time at, const Revs& revs, std::span<const TopicBytes> topics,
                         int protocol) {
  Envelope env;
  env.type = kTypeSnapshot;
  env.protocol = protocol >= 2 ? protocol : 0;
  env.at = at;
  if (!revs.empty()) env.rev = Rev::Many(revs);

  std::vector<const TopicBytes*> sorted;
  sorted.reserve(topics.size());
  size_t size = 0;
  for (const TopicBytes& t : topics) {
    sorted.push_back(&t);
    size += t.topic.size() + t.bytes.size() + 4;
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const TopicBytes* a, const TopicBytes* b) { return a->topic < b->topic; });

  std::string line = EnvelopeHead(env);
  line.reserve(line.size() + kDataKey.size() + size + 4);
  line.append(kDataKey);
  line.push_back('{');
  bool first = true;
  for (const TopicBytes* t : sorted) {
    if (!first) line.push_back(',');
    first = false;
    json::AppendString(line, t->topic);
    line.push_back(':');
    line.append(t->bytes);
  }
  line.append("}}\n");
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
