#include "stream-tools/internal/fileservice/service_event.h"

namespace fileservice {
namespace {

void PutIfSet(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

Json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list.has_value()) return nullptr;
  return Json(*list);
}

const base::Error& ErrInvalidEvent() {
  static const base::Error& err = base::Sentinel("invalid file service event");
  return err;
}

}  // namespace

Json ToJson(const Progress& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["state"] = p.state;
  out["bytes"] = p.bytes;
  out["total"] = p.total;
  out["files"] = p.files;
  out["speed"] = p.speed;
  PutIfSet(out, "warning", p.warning);
  return out;
}

Json ToJson(const Question& q) {
  Json out = Json::object();
  out["id"] = q.id;
  out["kind"] = q.kind;
  out["name"] = q.name;
  PutIfSet(out, "suggested", q.suggested);
  PutIfSet(out, "reason", q.reason);
  out["choices"] = q.choices;
  return out;
}

Json ToJson(const Decision& d) {
  Json out = Json::object();
  out["action"] = d.action;
  PutIfSet(out, "name", d.name);
  if (d.for_all) out["forAll"] = true;
  return out;
}

Json ToJson(const TransferReport& r) {
  Json out = Json::object();
  out["completed"] = ListOrNull(r.completed);
  out["skipped"] = ListOrNull(r.skipped);
  out["warnings"] = ListOrNull(r.warnings);
  return out;
}

Json ToJson(const ServiceEvent& e) {
  Json out = Json::object();
  PutIfSet(out, "transport", e.transport);
  PutIfSet(out, "direction", e.direction);
  PutIfSet(out, "code", e.code);
  PutIfSet(out, "verifier", e.verifier);
  out["sequence"] = e.sequence;
  out["side"] = e.side;
  PutIfSet(out, "job", e.job);
  out["type"] = e.type;
  if (e.progress) out["progress"] = ToJson(*e.progress);
  if (e.question) out["question"] = ToJson(*e.question);
  if (e.report) out["report"] = ToJson(*e.report);
  PutIfSet(out, "error", e.error);
  return out;
}

base::Result<Decision> DecisionFromJson(const Json* value) {
  RecordReader r(value);
  Decision d;
  r.String("action", &d.action);
  r.String("name", &d.name);
  r.Bool("forAll", &d.for_all);
  if (!r.ok()) return base::Fail(ErrInvalidEvent());
  return d;
}

base::Result<ServiceEvent> ServiceEventFromJson(const Json& value) {
  if (!value.is_object()) return base::Fail(ErrInvalidEvent());
  RecordReader r(&value);
  ServiceEvent e;
  r.String("transport", &e.transport);
  r.String("direction", &e.direction);
  r.String("code", &e.code);
  r.String("verifier", &e.verifier);
  r.Uint64("sequence", &e.sequence);
  r.String("side", &e.side);
  r.String("job", &e.job);
  r.String("type", &e.type);
  r.String("error", &e.error);
  const Json* progress = nullptr;
  const Json* question = nullptr;
  const Json* report = nullptr;
  r.Object("progress", &progress);
  r.Object("question", &question);
  r.Object("report", &report);
  if (progress != nullptr) {
    RecordReader pr(progress);
    Progress p;
    pr.String("id", &p.id);
    pr.String("name", &p.name);
    pr.String("state", &p.state);
    pr.Uint64("bytes", &p.bytes);
    pr.Uint64("total", &p.total);
    pr.Int64("files", &p.files);
    if (const Json* speed = pr.Find("speed"); speed != nullptr) {
      if (speed->is_number()) {
        p.speed = speed->get<double>();
      } else {
        return base::Fail(ErrInvalidEvent());
      }
    }
    pr.String("warning", &p.warning);
    if (!pr.ok()) return base::Fail(ErrInvalidEvent());
    e.progress = std::move(p);
  }
  if (question != nullptr) {
    RecordReader qr(question);
    Question q;
    qr.String("id", &q.id);
    qr.String("kind", &q.kind);
    qr.String("name", &q.name);
    qr.String("suggested", &q.suggested);
    qr.String("reason", &q.reason);
    qr.StringList("choices", &q.choices);
    if (!qr.ok()) return base::Fail(ErrInvalidEvent());
    e.question = std::move(q);
  }
  if (report != nullptr) {
    RecordReader rr(report);
    TransferReport t;
    std::vector<std::string> list;
    auto take = [&](const char* key, std::optional<std::vector<std::string>>* out) {
      if (rr.Find(key) == nullptr) return;
      list.clear();
      rr.StringList(key, &list);
      *out = list;
    };
    take("completed", &t.completed);
    take("skipped", &t.skipped);
    take("warnings", &t.warnings);
    if (!rr.ok()) return base::Fail(ErrInvalidEvent());
    e.report = std::move(t);
  }
  if (!r.ok()) return base::Fail(ErrInvalidEvent());
  return e;
}

}  // namespace fileservice
