#include "webhooks/event.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/json/writer.hpp"

namespace webhooks {
namespace {

// Frames a chat line shows.
constexpr std::size_t kChatFrames = 1;

void WriteTask(json::Writer& w, const TaskFacts& t) {
  w.BeginObject();
  w.Key("id").Int(t.id);
  w.Key("package").String(t.package);
  w.Key("status").String(t.status);
  if (t.outcome) w.Key("outcome").String(*t.outcome);
  w.Key("crash_count").Int(t.crash_count);
  w.Key("board").String(t.board);
  w.EndObject();
}

void WriteProblem(json::Writer& w, const ProblemFacts& p) {
  w.BeginObject();
  w.Key("signature").String(p.signature);
  w.Key("title").String(p.title);
  w.Key("frames").BeginArray();
  for (const auto& f : p.frames) w.String(f);
  w.EndArray();
  w.Key("devices").BeginArray();
  for (const auto& d : p.devices) w.String(d);
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string ChatText(const Event& e) {
  const TaskFacts& t = e.task;
  std::string text;
  if (e.problem) {
    text = "New problem in " + t.package + " (task " + std::to_string(t.id) +
           "): " + e.problem->title;
    for (std::size_t i = 0; i < e.problem->frames.size() && i < kChatFrames; ++i) {
      text += " at " + e.problem->frames[i];
    }
  } else {
    text = "Task " + std::to_string(t.id) + " (" + t.package + ") ended: " + t.status;
    if (t.outcome) text += ", " + *t.outcome;
    text += ", " + std::to_string(t.crash_count) + (t.crash_count == 1 ? " crash" : " crashes");
  }
  return text + " " + t.board;
}

std::string Body(Format format, const Event& e) {
  json::Writer w;
  switch (format) {
    case Format::kJson:
      w.BeginObject();
      w.Key("delivery").String(e.delivery_id);
      w.Key("event").String(e.name);
      w.Key("time").Int(e.time);
      w.Key("task");
      WriteTask(w, e.task);
      if (e.problem) {
        w.Key("problem");
        WriteProblem(w, *e.problem);
      }
      w.EndObject();
      break;
    case Format::kSlack:
      w.BeginObject().Key("text").String(ChatText(e)).EndObject();
      break;
    case Format::kFeishu:
      w.BeginObject().Key("msg_type").String("text").Key("content").BeginObject();
      w.Key("text").String(ChatText(e)).EndObject().EndObject();
      break;
    case Format::kDingtalk:
    case Format::kWecom:
      w.BeginObject().Key("msgtype").String("text").Key("text").BeginObject();
      w.Key("content").String(ChatText(e)).EndObject().EndObject();
      break;
  }
  return w.Take();
}

std::string Signature(std::string_view secret, std::int64_t timestamp, std::string_view body) {
  std::string message = std::to_string(timestamp);
  message += '.';
  message.append(body);
  return "sha256=" + crypto::Hex(crypto::HmacSha256(secret, message));
}

bool EndsTask(std::string_view status) {
  return status == "FINIASHED" || status == "ERROR" || status == "CANCELLED";
}

std::string BoardLink(std::string_view public_url, std::int64_t task_id) {
  std::string base(public_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/board/#task-" + std::to_string(task_id);
}

}  // namespace webhooks
