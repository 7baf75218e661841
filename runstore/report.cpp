// Report rendering and reading. The document is built as a nlohmann-json tree; its strings, keys
// and whole numbers are written by nlohmann's serializer, so no text a server sends can break the
// report, and only the line layout and the double format are ours.
#include "runstore/report.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

namespace qxruns {
namespace {

// Members keep the order they are added in: scripts read the fields in that order.
using Json = nlohmann::ordered_json;

// Shortest text that reads back as the same double ("10", not nlohmann's "10.0"): the report's
// number format since its first version. JSON has no NaN or infinity.
std::string number(double v) {
  return std::isfinite(v) ? fmt::format("{}", v) : "null";
}

std::string scalar(const Json& v) {
  if (v.is_number_float()) return number(v.get<double>());
  // ensure_ascii off keeps valid UTF-8 readable; replace is the ill-formed rule of jsonString.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One value on one line, except that each element of an array gets a line of its own, two
// columns deeper than `indent`, with the closing bracket right after the last one.
void writeInline(std::string& o, const Json& v, int indent) {
  if (v.is_object()) {
    o += '{';
    bool first = true;
    for (const auto& member : v.items()) {
      if (!first) o += ", ";
      first = false;
      o += scalar(Json(member.key()));
      o += ": ";
      writeInline(o, member.value(), indent);
    }
    o += '}';
  } else if (v.is_array()) {
    o += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      o += '\n';
      o.append(static_cast<std::size_t>(indent) + 2, ' ');
      writeInline(o, v[i], indent + 2);
    }
    o += ']';
  } else {
    o += scalar(v);
  }
}

// nlohmann's dump puts either everything or every value on a line of its own; the report keeps
// one member of the top object, and one record, per line, which line-oriented scripts rely on.
std::string layout(const Json& doc) {
  std::string o = "{";
  bool first = true;
  for (const auto& member : doc.items()) {
    o += first ? "\n  " : ",\n  ";
    first = false;
    o += scalar(Json(member.key()));
    o += ": ";
    const Json& v = member.value();
    if (v.is_array() && !v.empty()) {
      o += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        o += i ? ",\n    " : "\n    ";
        writeInline(o, v[i], 4);
      }
      o += "\n  ]";
    } else {
      writeInline(o, v, 2);
    }
  }
  o += "\n}\n";
  return o;
}

// The label shows the overall score as a whole number; anything else is kept as text.
Json scoreValue(const std::string& label) {
  if (label.empty()) return nullptr;
  long long value = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
  if (ec == std::errc() && end == label.data() + label.size()) return value;
  return label;
}

}  // namespace

std::string jsonString(const std::string& text) {
  return scalar(Json(text));
}

namespace {

Json breakdownJson(const TimeBreakdown& b) {
  return Json{{"clients", b.clients},   {"test", b.test},       {"name", b.name},
              {"shares", b.shares},     {"samples", b.samples}, {"measured", b.measured},
              {"counters", b.counters}, {"notes", b.notes}};
}

Json clusterJson(const Cluster& c) {
  Json nodes = Json::array();
  for (const ClusterNode& n : c.nodes) {
    nodes.push_back({{"address", n.address},
                     {"version", n.version},
                     {"state", n.state},
                     {"lost_utc", n.lostUtc.empty() ? Json(nullptr) : Json(n.lostUtc)}});
  }
  return Json{{"size", c.size}, {"nodes", std::move(nodes)}};
}

}  // namespace

std::string renderCluster(const Cluster& c) {
  return clusterJson(c).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string renderBreakdown(const TimeBreakdown& b) {
  // A note may carry a server's text in any bytes: ill-formed UTF-8 becomes U+FFFD, as in the
  // report itself.
  return breakdownJson(b).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string renderReport(const Run& in) {
  Json doc = Json::object();
  doc["schema_version"] = kReportSchemaVersion;
  doc["server_type"] = in.serverType;
  doc["host"] = in.host;
  doc["port"] = in.port;
  doc["alias"] = in.alias;
  doc["clients"] = in.clients;
  doc["outcome"] = in.outcome;
  if (!in.failure.empty()) doc["failure"] = in.failure;
  if (!in.stalledUtc.empty())
    doc["stall"] = {{"at_utc", in.stalledUtc}, {"silence_ms", in.stallSilenceMs}};
  doc["server_name"] = in.serverName;
  doc["server_version"] = in.serverVersion;
  // Only a run that recorded it has the member: a report of an older run stays as it was.
  if (in.tls) {
    doc["tls"] = {{"mode", in.tls->mode},
                  {"encrypted", in.tls->encrypted},
                  {"protocol", in.tls->protocol},
                  {"cipher", in.tls->cipher}};
  }
  doc["work_divisor"] = in.workDivisor > 0 ? Json(in.workDivisor) : Json(nullptr);
  doc["started_utc"] = in.startedUtc;
  doc["ended_utc"] = in.endedUtc;
  doc["tool_version"] = in.toolVersion;
  doc["client_machine"] = {
      {"host_name", in.clientHost}, {"cores", in.clientCores}, {"kernel", in.clientKernel}};
  doc["series"] = in.series;
  doc["repeat"] = in.repeatIndex;
  doc["script_names"] = in.scriptNames;

  // Arrays are built apart and moved in: the ordered object keeps its members in a vector, so a
  // reference into it would not survive the next member.
  Json records = Json::array();
  for (const auto& r : in.records) {
    records.push_back({{"Host", r.Host},
                       {"Time", static_cast<double>(r.Time)},
                       {"Pass", r.Pass},
                       {"Thread", r.Thread},
                       {"Test", r.Test},
                       {"Error", r.Error}});
  }
  doc["records"] = std::move(records);

  Json durations = Json::array();
  for (const auto& d : in.durations) {
    durations.push_back({{"clients", d.clients}, {"seconds", d.seconds}});
  }
  doc["durations"] = std::move(durations);

  Json levels = Json::array();
  for (const auto& [key, s] : levelStats(in)) {
    const auto [level, test] = key;
    if (levels.empty() || levels.back()["clients"] != level) {
      levels.push_back({{"clients", level}, {"scripts", Json::array()}});
    }
    Json& scripts = levels.back()["scripts"];
    scripts.push_back({{"test", test},
                       {"name", scriptName(in, test)},
                       {"count", s.count},
                       {"avg", s.avg},
                       {"min", s.min},
                       {"max", s.max},
                       {"p50", s.p50},
                       {"p95", s.p95}});
  }
  doc["levels"] = std::move(levels);

  Json scores = Json::array();
  for (const auto& [level, score] : levelScores(in)) {
    scores.push_back({{"clients", level}, {"score", score}});
  }
  doc["scores"] = std::move(scores);
  doc["score"] = scoreValue(in.scoreLabel);
  // Only a run with a breakdown has the member: a report of a run without one stays as it was.
  if (!in.breakdown.empty()) {
    Json breakdown = Json::array();
    for (const auto& b : in.breakdown) breakdown.push_back(breakdownJson(b));
    doc["breakdown"] = std::move(breakdown);
  }
  // Only a run on a cluster has the member.
  if (!in.cluster.nodes.empty()) doc["cluster"] = clusterJson(in.cluster);
  return layout(doc);
}

namespace {

// Field readers: a member that is missing keeps the run's default; one of the wrong kind is an
// error that names it.
template <class T>
void read(const Json& object, const char* key, T& into, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    into = it->get<T>();
  } catch (const Json::exception&) {
    throw ReportError(where + "\"" + key + "\" has the wrong kind of value");
  }
}

TimeBreakdown readBreakdown(const Json& j, const std::string& where) {
  if (!j.is_object()) throw ReportError(where + "not an object");
  TimeBreakdown b;
  read(j, "clients", b.clients, where);
  read(j, "test", b.test, where);
  read(j, "name", b.name, where);
  read(j, "shares", b.shares, where);
  read(j, "samples", b.samples, where);
  read(j, "measured", b.measured, where);
  read(j, "counters", b.counters, where);
  read(j, "notes", b.notes, where);
  return b;
}

const Json& member(const Json& object, const char* key) {
  static const Json none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

Cluster readCluster(const Json& j, const std::string& where) {
  if (!j.is_object()) throw ReportError(where + "not an object");
  Cluster c;
  read(j, "size", c.size, where);
  const Json& nodes = member(j, "nodes");
  std::size_t i = 0;
  if (nodes.is_array()) {
    for (const Json& n : nodes) {
      const std::string at = where + "nodes[" + std::to_string(i++) + "]: ";
      if (!n.is_object()) throw ReportError(at + "not an object");
      ClusterNode node;
      read(n, "address", node.address, at);
      read(n, "version", node.version, at);
      read(n, "state", node.state, at);
      read(n, "lost_utc", node.lostUtc, at);
      c.nodes.push_back(std::move(node));
    }
  }
  return c;
}

}  // namespace

Run parseReport(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ReportError(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("records") || !doc["records"].is_array()) {
    throw ReportError("not a run report (no \"records\" list)");
  }
  int schema = 0;
  read(doc, "schema_version", schema, "");
  if (schema > kReportSchemaVersion) {
    throw ReportError("written by a newer version (schema_version " + std::to_string(schema) + ")");
  }
  Run run;
  read(doc, "server_type", run.serverType, "");
  read(doc, "host", run.host, "");
  read(doc, "port", run.port, "");
  read(doc, "alias", run.alias, "");
  read(doc, "clients", run.clients, "");
  read(doc, "outcome", run.outcome, "");
  read(doc, "failure", run.failure, "");
  const Json& stall = member(doc, "stall");
  if (stall.is_object()) {
    read(stall, "at_utc", run.stalledUtc, "stall: ");
    read(stall, "silence_ms", run.stallSilenceMs, "stall: ");
  }
  read(doc, "server_name", run.serverName, "");
  read(doc, "server_version", run.serverVersion, "");
  const Json& tls = member(doc, "tls");
  if (tls.is_object()) {
    TlsRecord t;
    read(tls, "mode", t.mode, "tls: ");
    read(tls, "encrypted", t.encrypted, "tls: ");
    read(tls, "protocol", t.protocol, "tls: ");
    read(tls, "cipher", t.cipher, "tls: ");
    run.tls = std::move(t);
  }
  read(doc, "work_divisor", run.workDivisor, "");
  read(doc, "started_utc", run.startedUtc, "");
  read(doc, "ended_utc", run.endedUtc, "");
  read(doc, "tool_version", run.toolVersion, "");
  const Json& machine = member(doc, "client_machine");
  if (machine.is_object()) {
    read(machine, "host_name", run.clientHost, "client_machine: ");
    read(machine, "cores", run.clientCores, "client_machine: ");
    read(machine, "kernel", run.clientKernel, "client_machine: ");
  }
  read(doc, "series", run.series, "");
  read(doc, "repeat", run.repeatIndex, "");
  read(doc, "script_names", run.scriptNames, "");
  std::size_t i = 0;
  for (const Json& r : doc["records"]) {
    const std::string where = "records[" + std::to_string(i++) + "]: ";
    if (!r.is_object()) throw ReportError(where + "not an object");
    std::string host;
    double time = 0;
    int pass = 0, thread = 0, test = 0;
    read(r, "Host", host, where);
    read(r, "Time", time, where);
    read(r, "Pass", pass, where);
    read(r, "Thread", thread, where);
    read(r, "Test", test, where);
    TClient c(std::move(host), test, pass, thread);
    c.Time = time;
    read(r, "Error", c.Error, where);
    run.records.push_back(std::move(c));
  }
  i = 0;
  const Json& durations = member(doc, "durations");
  if (durations.is_array()) {
    for (const Json& d : durations) {
      const std::string where = "durations[" + std::to_string(i++) + "]: ";
      if (!d.is_object()) throw ReportError(where + "not an object");
      Duration out;
      read(d, "clients", out.clients, where);
      read(d, "seconds", out.seconds, where);
      run.durations.push_back(out);
    }
  }
  i = 0;
  const Json& breakdown = member(doc, "breakdown");
  if (breakdown.is_array()) {
    for (const Json& b : breakdown)
      run.breakdown.push_back(readBreakdown(b, "breakdown[" + std::to_string(i++) + "]: "));
  }
  const Json& cluster = member(doc, "cluster");
  if (!cluster.is_null()) run.cluster = readCluster(cluster, "cluster: ");
  const Json& score = member(doc, "score");
  if (score.is_number_integer()) {
    run.scoreLabel = std::to_string(score.get<long long>());
  } else if (score.is_string()) {
    run.scoreLabel = score.get<std::string>();
  }
  return run;
}

Cluster parseCluster(const std::string& json) {
  try {
    return readCluster(Json::parse(json), "cluster: ");
  } catch (const Json::parse_error& e) {
    throw ReportError(std::string("cluster: not JSON: ") + e.what());
  }
}

TimeBreakdown parseBreakdown(const std::string& json) {
  try {
    return readBreakdown(Json::parse(json), "breakdown: ");
  } catch (const Json::parse_error& e) {
    throw ReportError(std::string("breakdown: not JSON: ") + e.what());
  }
}

}  // namespace qxruns
