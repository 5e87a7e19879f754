// Reading and checking scenario files (see devctl_scenario.h). Every fault
// found is reported, not only the first, each with the line it is on.
#include "devctl_scenario.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

#include "cvc_control_proto.piqi.pb.h"
#include "devctl_json.h"
#include "elc_proto.piqi.pb.h"
#include "ffc_proto.piqi.pb.h"
#include "ffc_time.h"
#include "master_proto.piqi.pb.h"

namespace devctl {

using json::node;
namespace pb = google::protobuf;

const scenario_agent *scenario::find_agent(std::string_view instance) const {
  for (const scenario_agent &a : agents)
    if (a.instance == instance) return &a;
  return nullptr;
}

namespace {

constexpr std::size_t max_errors = 20;

// The configuration requests a scenario can push, with their parameter
// message and whether the version they carry is the library's.
struct config_kind {
  const char *request;
  const pb::Message *prototype;
  bool library;
};

const std::vector<config_kind> &config_kinds() {
  static const std::vector<config_kind> kinds = {
      {"cvc_config", &cvc_control_proto::config_input::default_instance(), true},
      {"master_config", &master_proto::config_input::default_instance(), false},
      {"ffc_config", &ffc_proto::config_input::default_instance(), false},
      {"elc_config", &elc_proto::config_input::default_instance(), false},
  };
  return kinds;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string join(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string where(const std::string &path) {
  return path.empty() ? std::string("at the top level") : "in " + path;
}

std::string child(const std::string &path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

class checker {
 public:
  checker(std::string file, std::string base_dir)
      : file_(std::move(file)), base_dir_(std::move(base_dir)) {}

  std::vector<std::string> errors;

  void fail(std::size_t line, const std::string &msg) {
    if (errors.size() < max_errors) errors.push_back(file_ + ":" + std::to_string(line) + ": " + msg);
  }

  bool object(const node &n, const std::string &path, const char *what = "an object") {
    if (n.is_object()) return true;
    fail(n.line, (path.empty() ? std::string("the scenario") : quoted(path)) + " must be " + what +
                     ", not " + json::kind_text(n.type));
    return false;
  }

  // Unknown and repeated keys, then the required ones that are missing.
  void keys(const node &n, const std::string &path, const std::vector<std::string> &known,
            const std::vector<std::string> &required) {
    std::set<std::string> seen;
    for (const node::member &m : n.members) {
      bool ok = false;
      for (const std::string &k : known) ok = ok || k == m.key;
      if (!ok)
        fail(m.key_line, "unknown key " + quoted(m.key) + " " + where(path) + " (known keys: " +
                             join(known) + ")");
      else if (!seen.insert(m.key).second)
        fail(m.key_line, "key " + quoted(m.key) + " appears twice " + where(path));
    }
    for (const std::string &k : required)
      if (!seen.count(k)) fail(n.line, "missing key " + quoted(k) + " " + where(path));
  }

  bool string(const node &n, const std::string &path, std::string &out) {
    if (n.type != node::kind::string) {
      fail(n.line, quoted(path) + " must be a string, not " + json::kind_text(n.type));
      return false;
    }
    return expand(n, path, out);
  }

  bool unsigned_number(const node &n, const std::string &path, std::uint64_t max, std::uint64_t &out) {
    if (n.type != node::kind::unsigned_integer || n.u > max) {
      fail(n.line, quoted(path) + " must be a whole number from 0 to " + std::to_string(max) +
                       ", not " +
                       (n.type == node::kind::unsigned_integer ? std::to_string(n.u)
                                                              : std::string(json::kind_text(n.type))));
      return false;
    }
    out = n.u;
    return true;
  }

  bool u32(const node &n, const std::string &path, std::uint32_t &out) {
    std::uint64_t v = 0;
    if (!unsigned_number(n, path, 0xffffffffu, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // A file name: relative ones are taken from the scenario's folder.
  bool file_name(const node &n, const std::string &path, std::string &out) {
    if (!string(n, path, out)) return false;
    if (out.empty()) {
      fail(n.line, quoted(path) + " must not be empty");
      return false;
    }
    if (out[0] != '/' && !base_dir_.empty()) out = base_dir_ + "/" + out;
    return true;
  }

  // ${NAME} and ${NAME:-default} from the environment.
  bool expand(const node &n, const std::string &path, std::string &out) {
    const std::string &in = n.s;
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '$' || i + 1 >= in.size() || in[i + 1] != '{') {
        out += in[i];
        continue;
      }
      const std::size_t close = in.find('}', i + 2);
      if (close == std::string::npos) {
        fail(n.line, quoted(path) + ": \"${\" without a closing \"}\"");
        return false;
      }
      std::string name = in.substr(i + 2, close - i - 2);
      std::optional<std::string> fallback;
      const std::size_t dflt = name.find(":-");
      if (dflt != std::string::npos) {
        fallback = name.substr(dflt + 2);
        name.resize(dflt);
      }
      bool valid = !name.empty();
      for (char c : name)
        valid = valid && (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9'));
      if (!valid) {
        fail(n.line, quoted(path) + ": bad variable name " + quoted(name) + " in " + quoted(in));
        return false;
      }
      const char *v = std::getenv(name.c_str());
      if (v != nullptr && *v != '\0') {
        out += v;
      } else if (fallback) {
        out += *fallback;
      } else {
        fail(n.line, quoted(path) + ": environment variable " + name + " is not set");
        return false;
      }
      i = close;
    }
    return true;
  }

  // --- protobuf messages written as JSON objects -------------------------

  void message(const node &n, const std::string &path, pb::Message &m) {
    const pb::Descriptor *d = m.GetDescriptor();
    if (!object(n, path, ("an object (" + d->full_name() + ")").c_str())) return;
    std::vector<std::string> names;
    for (int i = 0; i < d->field_count(); ++i) names.push_back(d->field(i)->name());
    std::set<std::string> seen;
    for (const node::member &mem : n.members) {
      const pb::FieldDescriptor *f = d->FindFieldByName(mem.key);
      const std::string sub = child(path, mem.key);
      if (f == nullptr) {
        fail(mem.key_line, "unknown key " + quoted(mem.key) + " " + where(path) + " (fields of " +
                               d->full_name() + ": " + join(names) + ")");
        continue;
      }
      if (!seen.insert(mem.key).second) {
        fail(mem.key_line, "key " + quoted(mem.key) + " appears twice " + where(path));
        continue;
      }
      if (f->is_repeated()) {
        if (mem.value.type != node::kind::array) {
          fail(mem.value.line, quoted(sub) + " must be an array, not " + json::kind_text(mem.value.type));
          continue;
        }
        for (std::size_t i = 0; i < mem.value.items.size(); ++i)
          field(mem.value.items[i], sub + "[" + std::to_string(i) + "]", m, f);
      } else {
        field(mem.value, sub, m, f);
      }
    }
    for (int i = 0; i < d->field_count(); ++i)
      if (d->field(i)->is_required() && !seen.count(d->field(i)->name()))
        fail(n.line, "missing key " + quoted(d->field(i)->name()) + " " + where(path) + " (" +
                         d->full_name() + ")");
  }

 private:
  void type_error(const node &n, const std::string &path, const std::string &want) {
    fail(n.line, quoted(path) + " must be " + want + ", not " + json::kind_text(n.type));
  }

  bool integer(const node &n, const std::string &path, std::int64_t min, std::uint64_t max,
               std::int64_t &si, std::uint64_t &ui) {
    const bool neg = n.type == node::kind::integer;
    const bool pos = n.type == node::kind::unsigned_integer;
    if ((!neg && !pos) || (neg && n.i < min) || (pos && n.u > max)) {
      fail(n.line, quoted(path) + " must be a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not " +
                       (pos   ? std::to_string(n.u)
                        : neg ? std::to_string(n.i)
                              : std::string(json::kind_text(n.type))));
      return false;
    }
    si = neg ? n.i : static_cast<std::int64_t>(n.u);
    ui = pos ? n.u : 0;
    return true;
  }

  // One value of field `f` (a repeated field gets it added).
  void field(const node &n, const std::string &path, pb::Message &m, const pb::FieldDescriptor *f) {
    const pb::Reflection *r = m.GetReflection();
    const bool rep = f->is_repeated();
    std::int64_t si = 0;
    std::uint64_t ui = 0;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string v;
        if (n.type != node::kind::string) return type_error(n, path, "a string");
        if (!expand(n, path, v)) return;
        rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        if (n.type != node::kind::boolean) return type_error(n, path, "true or false");
        rep ? r->AddBool(&m, f, n.b) : r->SetBool(&m, f, n.b);
        return;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        if (!integer(n, path, 0, 0xffffffffu, si, ui)) return;
        rep ? r->AddUInt32(&m, f, static_cast<std::uint32_t>(ui))
            : r->SetUInt32(&m, f, static_cast<std::uint32_t>(ui));
        return;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        if (!integer(n, path, 0, std::numeric_limits<std::uint64_t>::max(), si, ui)) return;
        rep ? r->AddUInt64(&m, f, ui) : r->SetUInt64(&m, f, ui);
        return;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        if (!integer(n, path, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), si, ui))
          return;
        rep ? r->AddInt32(&m, f, static_cast<std::int32_t>(si))
            : r->SetInt32(&m, f, static_cast<std::int32_t>(si));
        return;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        if (!integer(n, path, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), si, ui))
          return;
        rep ? r->AddInt64(&m, f, si) : r->SetInt64(&m, f, si);
        return;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        double v = 0;
        if (n.type == node::kind::floating) v = n.f;
        else if (n.type == node::kind::integer) v = static_cast<double>(n.i);
        else if (n.type == node::kind::unsigned_integer) v = static_cast<double>(n.u);
        else return type_error(n, path, "a number");
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_DOUBLE)
          rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
        else
          rep ? r->AddFloat(&m, f, static_cast<float>(v)) : r->SetFloat(&m, f, static_cast<float>(v));
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumDescriptor *e = f->enum_type();
        const pb::EnumValueDescriptor *v = nullptr;
        if (n.type == node::kind::string) v = e->FindValueByName(n.s);
        else if (n.type == node::kind::unsigned_integer && n.u <= 0x7fffffffu)
          v = e->FindValueByNumber(static_cast<int>(n.u));
        if (v == nullptr) {
          std::vector<std::string> names;
          for (int i = 0; i < e->value_count(); ++i) names.push_back(e->value(i)->name());
          fail(n.line, quoted(path) + " must be one of " + join(names) + ", not " +
                           (n.type == node::kind::string ? quoted(n.s)
                                                         : std::string(json::kind_text(n.type))));
          return;
        }
        rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
        return;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        message(n, path, rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
        return;
    }
  }

  std::string file_;
  std::string base_dir_;
};

// "devctl-" and 16 hex digits of a 64-bit FNV-1a over the serialised
// message: the same content always gets the same version.
std::string content_version(const pb::Message &m) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : m.SerializePartialAsString()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "devctl-%016" PRIx64, h);
  return buf;
}

void read_config(checker &c, const node &n, const std::string &path, const config_kind &k,
                 scenario_config &out) {
  std::unique_ptr<pb::Message> m(k.prototype->New());
  c.message(n, path, *m);
  const pb::FieldDescriptor *vf = m->GetDescriptor()->FindFieldByName("config_version");
  if (vf != nullptr && vf->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
    if (m->GetReflection()->HasField(*m, vf))
      out.version = m->GetReflection()->GetString(*m, vf);
    else {
      out.version = content_version(*m);
      m->GetReflection()->SetString(m.get(), vf, out.version);
    }
  }
  out.request = k.request;
  out.library = k.library;
  out.params = std::shared_ptr<const pb::Message>(m.release());
}

// The collection requests a scenario can send, and the product
// configuration each belongs to.
struct collect_kind {
  const char *request;
  const char *config;
};

constexpr collect_kind collect_kinds[] = {
    {"ffc_collect", "ffc_config"},
    {"elc_collect", "elc_config"},
    {"elc_collect_list", "elc_config"},
};

void read_collect(checker &c, const node &n, const std::string &path, scenario_agent &a,
                  const ffc_proto::config_input *ffc, const elc_proto::config_input *elc) {
  if (!c.object(n, path)) return;
  c.keys(n, path, {"request", "interval", "limit", "max_batches", "streams"}, {});
  a.collect = true;
  if (elc != nullptr) a.collect_request = "elc_collect";
  if (const node *v = n.find("request")) {
    const std::string rp = child(path, "request");
    std::string req;
    if (c.string(*v, rp, req)) {
      const collect_kind *kind = nullptr;
      std::vector<std::string> names;
      for (const collect_kind &k : collect_kinds) {
        names.push_back(k.request);
        if (req == k.request) kind = &k;
      }
      if (kind == nullptr) {
        c.fail(v->line, quoted(rp) + " must be one of " + join(names) + ", not " + quoted(req));
      } else if ((ffc != nullptr && std::string_view(kind->config) != "ffc_config") ||
                 (elc != nullptr && std::string_view(kind->config) != "elc_config")) {
        c.fail(v->line, quoted(rp) + ": " + quoted(req) + " is not a request of an agent with " +
                            quoted(ffc != nullptr ? "ffc_config" : "elc_config"));
      } else {
        a.collect_request = req;
      }
    }
  }
  if (const node *v = n.find("interval")) c.u32(*v, child(path, "interval"), a.interval);
  if (const node *v = n.find("limit")) {
    std::uint32_t l = 0;
    if (c.u32(*v, child(path, "limit"), l)) a.limit = l;
  }
  if (const node *v = n.find("max_batches")) {
    if (c.u32(*v, child(path, "max_batches"), a.max_batches) && a.max_batches == 0)
      c.fail(v->line, quoted(child(path, "max_batches")) + " must be at least 1");
  }
  if (const node *v = n.find("streams")) {
    const std::string sp = child(path, "streams");
    if (v->type != node::kind::array) {
      c.fail(v->line, quoted(sp) + " must be an array, not " + json::kind_text(v->type));
      return;
    }
    for (std::size_t i = 0; i < v->items.size(); ++i) {
      const node &s = v->items[i];
      const std::string ip = sp + "[" + std::to_string(i) + "]";
      if (!c.object(s, ip)) continue;
      c.keys(s, ip, {"source_id", "stream_id"}, {"source_id", "stream_id"});
      scenario_stream st;
      const node *src = s.find("source_id");
      const node *str = s.find("stream_id");
      if (src && str && c.string(*src, child(ip, "source_id"), st.source_id) &&
          c.string(*str, child(ip, "stream_id"), st.stream_id))
        a.streams.push_back(std::move(st));
    }
    return;
  }
  // Without a list: every stream of every source the agent is given.
  if (ffc != nullptr) {
    for (const ffc_config::source_config &s : ffc->source_config_list().elem())
      for (const ffc_config::stream_config &st : s.ffc_config().stream())
        a.streams.push_back({s.source_id(), st.filename_pattern()});
  } else if (elc != nullptr) {
    for (const elc_config::source_config &s : elc->source_config_list().elem())
      for (const std::string &log : s.elc_config().stream()) a.streams.push_back({s.source_id(), log});
    if (a.streams.empty())
      c.fail(n.line, quoted(path) + " has no \"streams\" and no source of \"elc_config\" names an "
                                    "event log in \"elc_config.stream\"");
  } else {
    c.fail(n.line, quoted(path) +
                       " has no \"streams\" and the agent has no \"ffc_config\" or \"elc_config\" "
                       "to take them from");
  }
}

// The line of a member reached through `keys` (an index for an array), or
// `fallback` when the path does not exist as written.
std::size_t line_of(const node *n, std::initializer_list<std::string_view> keys, std::size_t fallback) {
  for (std::string_view k : keys) {
    if (n == nullptr) return fallback;
    if (n->type == node::kind::array) {
      const std::size_t i = static_cast<std::size_t>(std::strtoul(std::string(k).c_str(), nullptr, 10));
      n = i < n->items.size() ? &n->items[i] : nullptr;
    } else {
      n = n->find(k);
    }
  }
  return n != nullptr ? n->line : fallback;
}

// The time zones and date patterns of an ffc_config, checked with the
// collector's own code: what the agent would refuse is refused here. The
// zone's rules come from the agent machine's registry, so only its name
// can be checked here.
void check_dates(checker &c, const node &n, const std::string &path,
                 const ffc_proto::config_input &in) {
  const auto &elems = in.source_config_list().elem();
  for (int i = 0; i < elems.size(); ++i) {
    const ffc_config::source_config &src = elems.Get(i);
    const std::string zone = src.has_host_timezone() ? src.host_timezone() : std::string();
    const std::string at = path + ".source_config_list.elem[" + std::to_string(i) + "]";
    const std::string idx = std::to_string(i);
    const std::size_t zone_line =
        line_of(&n, {"source_config_list", "elem", idx, "host_timezone"}, n.line);
    const auto &streams = src.ffc_config().stream();
    bool zone_refused = false;
    for (int j = 0; j < streams.size() && !zone_refused; ++j) {
      const ffc_config::stream_config &st = streams.Get(j);
      const std::string sj = std::to_string(j);
      const std::pair<const char *, bool> fields[] = {
          {"filename_timestamp_pattern", st.has_filename_timestamp_pattern()},
          {"message_timestamp_pattern", st.has_message_timestamp_pattern()}};
      for (const auto &[field, present] : fields) {
        if (!present || zone_refused) continue;
        const std::string &pattern = std::string_view(field) == "message_timestamp_pattern"
                                         ? st.message_timestamp_pattern()
                                         : st.filename_timestamp_pattern();
        const ffc_date_fault fault = ffc_date_pattern_fault(pattern.c_str(), zone.c_str(), false);
        if (fault == FFC_DATE_FAULT_NONE) continue;
        if (fault == FFC_DATE_FAULT_ZONE_NAME) {
          // Once per source: every pattern of it is refused for its zone.
          c.fail(zone_line, quoted(at + ".host_timezone") + ": invalid timezone " + quoted(zone) +
                                " (" + ffc_date_fault_text(fault) +
                                "; names such as GMT, US/Eastern, Europe/Rome, Asia/Tokyo)");
          zone_refused = true;
          continue;
        }
        c.fail(line_of(&n, {"source_config_list", "elem", idx, "ffc_config", "stream", sj, field}, n.line),
               quoted(at + ".ffc_config.stream[" + sj + "]." + field) + ": invalid date pattern " +
                   quoted(pattern) + " (" + ffc_date_fault_text(fault) + ")");
      }
    }
  }
}

void read_agent(checker &c, const node &n, const std::string &path, scenario_agent &a) {
  if (!c.object(n, path)) return;
  std::vector<std::string> known = {"idle_timeout"};
  for (const config_kind &k : config_kinds()) known.push_back(k.request);
  known.push_back("collect");
  c.keys(n, path, known, {});
  if (const node *v = n.find("idle_timeout")) {
    std::uint32_t t = 0;
    if (c.u32(*v, child(path, "idle_timeout"), t)) a.idle_timeout = t;
  }
  const ffc_proto::config_input *ffc = nullptr;
  const elc_proto::config_input *elc = nullptr;
  if (n.find("ffc_config") != nullptr && n.find("elc_config") != nullptr)
    c.fail(n.find("elc_config")->line,
           quoted(child(path, "elc_config")) + ": an agent is one program, with \"ffc_config\" or "
                                               "\"elc_config\", not both");
  for (const config_kind &k : config_kinds()) {
    const node *v = n.find(k.request);
    if (v == nullptr) continue;
    scenario_config sc;
    read_config(c, *v, child(path, k.request), k, sc);
    if (sc.request == "ffc_config") {
      ffc = static_cast<const ffc_proto::config_input *>(sc.params.get());
      check_dates(c, *v, child(path, k.request), *ffc);
    } else if (sc.request == "elc_config") {
      elc = static_cast<const elc_proto::config_input *>(sc.params.get());
    }
    a.configs.push_back(std::move(sc));
  }
  if (const node *v = n.find("collect")) read_collect(c, *v, child(path, "collect"), a, ffc, elc);
}

}  // namespace

bool parse_scenario(std::string_view text, const std::string &name, const std::string &base_dir,
                    scenario &out, std::string *error) {
  const std::string file = name.empty() ? std::string("<text>") : name;
  json::node root;
  std::string perr;
  if (!json::parse(text, root, perr)) {
    if (error) *error = file + ":" + perr;
    return false;
  }
  checker c(file, base_dir);
  scenario s;
  s.file = file;
  if (c.object(root, "")) {
    c.keys(root, "", {"listen", "tls", "idle_timeout", "register", "provisioning", "store", "agents"},
           {});
    if (const node *n = root.find("listen"); n && c.object(*n, "listen")) {
      c.keys(*n, "listen", {"address", "port"}, {});
      if (const node *v = n->find("address")) c.string(*v, "listen.address", s.server.address);
      std::uint64_t port = 0;
      if (const node *v = n->find("port"); v && c.unsigned_number(*v, "listen.port", 65535, port))
        s.server.port = static_cast<std::uint16_t>(port);
    }
    if (const node *n = root.find("tls"); n && c.object(*n, "tls")) {
      c.keys(*n, "tls", {"cert", "key", "client_ca"}, {"cert", "key"});
      tls_options t;
      if (const node *v = n->find("cert")) c.file_name(*v, "tls.cert", t.cert_file);
      if (const node *v = n->find("key")) c.file_name(*v, "tls.key", t.key_file);
      if (const node *v = n->find("client_ca")) c.file_name(*v, "tls.client_ca", t.client_ca_file);
      s.server.tls = t;
    }
    if (const node *v = root.find("idle_timeout")) c.u32(*v, "idle_timeout", s.idle_timeout);
    if (const node *n = root.find("register"); n && c.object(*n, "register")) {
      c.keys(*n, "register", {"host_uuid", "role_instance_uuid"}, {"host_uuid"});
      std::string v;
      if (const node *h = n->find("host_uuid"); h && c.string(*h, "register.host_uuid", v)) {
        if (v.empty())
          c.fail(h->line, "\"register.host_uuid\" must not be empty (agents refuse an empty host uuid)");
        s.host_uuid = v;
      }
      if (const node *r = n->find("role_instance_uuid");
          r && c.string(*r, "register.role_instance_uuid", v))
        s.role_instance_uuid = v;
    }
    if (const node *n = root.find("provisioning"); n && c.object(*n, "provisioning")) {
      c.keys(*n, "provisioning", {"ca_cert", "ca_key", "api_key", "auth_token"},
             {"ca_cert", "ca_key"});
      scenario_provisioning p;
      if (const node *v = n->find("ca_cert")) c.file_name(*v, "provisioning.ca_cert", p.ca_cert);
      if (const node *v = n->find("ca_key")) c.file_name(*v, "provisioning.ca_key", p.ca_key);
      if (const node *v = n->find("api_key")) c.string(*v, "provisioning.api_key", p.api_key);
      std::string tok;
      if (const node *v = n->find("auth_token"); v && c.string(*v, "provisioning.auth_token", tok))
        p.auth_token = tok;
      s.provisioning = p;
    }
    if (const node *n = root.find("store"); n && c.object(*n, "store")) {
      c.keys(*n, "store", {"database", "records"}, {});
      if (const node *v = n->find("database")) c.file_name(*v, "store.database", s.database);
      if (const node *v = n->find("records")) c.file_name(*v, "store.records", s.records);
    }
    if (const node *n = root.find("agents"); n && c.object(*n, "agents")) {
      std::set<std::string> seen;
      for (const node::member &m : n->members) {
        if (m.key.empty() || m.key.find('/') != std::string::npos) {
          c.fail(m.key_line, "agent instance id " + quoted(m.key) + " must be a non-empty name without \"/\"");
          continue;
        }
        if (!seen.insert(m.key).second) {
          c.fail(m.key_line, "agent " + quoted(m.key) + " appears twice in agents");
          continue;
        }
        scenario_agent a;
        a.instance = m.key;
        read_agent(c, m.value, "agents." + m.key, a);
        s.agents.push_back(std::move(a));
      }
    }
  }
  // Defaults that depend on the folder.
  if (!root.find("store") || !root.find("store")->find("database"))
    s.database = base_dir.empty() ? s.database : base_dir + "/" + s.database;
  if (!root.find("store") || !root.find("store")->find("records"))
    s.records = base_dir.empty() ? s.records : base_dir + "/" + s.records;

  if (!c.errors.empty()) {
    if (error) {
      std::string all;
      for (const std::string &e : c.errors) all += (all.empty() ? "" : "\n") + e;
      *error = all;
    }
    return false;
  }
  out = std::move(s);
  return true;
}

bool load_scenario(const std::string &path, scenario &out, std::string *error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = path + ": cannot read the scenario: " + std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string dir;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) dir = ".";
  else if (slash == 0) dir = "/";
  else dir = path.substr(0, slash);
  return parse_scenario(ss.str(), path, dir, out, error);
}

}  // namespace devctl
