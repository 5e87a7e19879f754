// The scenario driver (see devctl_driver.h).
#include "devctl_driver.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common_proto.piqi.pb.h"
#include "cvc_control_proto.piqi.pb.h"
#include "cvc_health.piqi.pb.h"
#include "devctl_provision.h"
#include "elc_proto.piqi.pb.h"
#include "ffc_proto.piqi.pb.h"
#include "master_proto.piqi.pb.h"

namespace devctl {

namespace {

using clock = std::chrono::system_clock;

// The three check-in messages; handle() restarts an agent's conversation on any of them and
// answers with its first planned request.
bool is_checkin(const std::string &name) {
  return name == "cvc_hello" || name == "cvc_ready" || name == "cvc_unregistered";
}

// Instance id of the sender: from the packet header, else the fourth
// segment of /service/product/mode/instance.
std::string agent_of(const received &r) {
  // The packet's message header is tried before its response header, and an empty instance id
  // falls through to the path. A packet that did not decode always goes by its path.
  if (r.ok()) {
    const cvc_proto::header &h = r.pkt().header;
    if (h.has_message() && !h.message().instance_id().empty()) return h.message().instance_id();
    if (h.has_response() && !h.response().instance_id().empty()) return h.response().instance_id();
  }
  // Splits the path without its query into non-empty segments. For example
  // "/svc/prod/mode/inst?x=1" gives svc, prod, mode, inst, so the agent is "inst"; "//a" gives
  // just "a", since the empty segment is skipped.
  std::vector<std::string> parts;
  std::string path = r.path.substr(0, r.path.find('?'));
  std::size_t at = 0;
  // Using <= lets a last segment with no trailing slash be taken; at = slash + 1 then passes the
  // end and stops the loop.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.size() >= 4) return parts[3];
  // With fewer than four segments the whole path, without its query, names the agent; only an
  // empty path gives "(unknown)".
  return path.empty() ? std::string("(unknown)") : path;
}

std::string status_text(const cvc_proto::response &resp) {
  // A status outside the three handled values falls through to "status N" with its number.
  switch (resp.status()) {
    case cvc_proto::status_ok: return "ok";
    case cvc_proto::status_error: return "error";
    case cvc_proto::status_protocol_error:
      return "protocol error " + std::to_string(resp.error_code()) +
             (resp.has_error_text() ? " \"" + resp.error_text() + "\"" : std::string());
  }
  return "status " + std::to_string(resp.status());
}

// The reasons an error response gives, from whichever error message its
// request uses.
std::string error_reasons(const std::string &request, const packet &p) {
  // Reason i is prefixed with source id i only when that many ids exist. For example reasons
  // ["bad", "x"] with ids ["a"] give `source "a": bad; x`.
  if (request == "ffc_config" || request == "elc_config") {
    // Both collectors refuse a configuration with reasons per source.
    ffc_proto::config_error e;
    if (p.parse_body(e)) {
      std::string out;
      for (int i = 0; i < e.reason_size(); ++i) {
        out += out.empty() ? "" : "; ";
        if (i < e.source_id_size()) out += "source \"" + e.source_id(i) + "\": ";
        out += e.reason(i);
      }
      return out.empty() ? std::string("(no reason given)") : out;
    }
  } else if (request == "cvc_register") {
    cvc_control_proto::register_error e;
    if (p.parse_body(e)) return e.reason();
  } else if (request.find("_collect") != std::string::npos) {
    common_proto::collect_error e;
    if (p.parse_body(e)) return e.reason();
  } else {
    // Every other request name is read as a generic error message.
    master_proto::error_details e;
    if (p.parse_body(e)) return e.reason();
  }
  // Reached when the body does not parse in any branch, the configuration branch included.
  return "(error body does not parse, " + std::to_string(p.body.size()) + " bytes)";
}

// The level letter of one of the agent's log lines, the letter after the
// message identifier ("cv-ffc[12]: FFC002925C [stream_read] ..."), or 0.
char log_level_of(std::string_view text) {
  // Takes the character just before the first " [". In "cv-ffc[12]: FFC002925C [stream_read]" the
  // bracket after "cv-ffc" has no space before it, so the match is the one after the identifier,
  // which gives 'C'. No " [", or one at the very start, gives 0.
  const std::size_t end = text.find(" [");
  if (end == std::string_view::npos || end == 0) return 0;
  return text[end - 1];
}

// The agent's critical and error log lines that came with a packet: what
// an error response means is often only said there.
std::vector<std::string> error_log_lines(const packet &p) {
  constexpr std::size_t max_lines = 10;
  std::vector<std::string> out;
  for (const section *s : p.sections_named("cvc_logs")) {
    std::vector<log_record> recs;
    std::string err;
    // The parse result is ignored here: whatever records were produced are still scanned for C and
    // E levels.
    parse_log_records(s->data, recs, err);
    for (const log_record &l : recs) {
      const char level = log_level_of(l.text);
      if (level == 'C' || level == 'E') out.push_back(l.text);
    }
  }
  // Keeps only the last ten matching lines, dropping the oldest from the front.
  if (out.size() > max_lines) out.erase(out.begin(), out.end() - max_lines);
  return out;
}

// `text` followed by the agent's error log lines that came with `p`.
std::string with_agent_log(std::string text, const packet &p) {
  // Each log line goes on its own indented line beneath the text.
  for (const std::string &line : error_log_lines(p)) text += "\n    agent log: " + line;
  return text;
}

std::string time_of(std::uint32_t t) {
  // Formats the seconds as UTC in ISO 8601 with a trailing Z. That is 20 characters, so the
  // 32-byte buffer has room.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A value outside the three known statuses prints as "?".
const char *health_status_text(int s) {
  switch (s) {
    case cvc_health::STATUS_OK: return "ok";
    case cvc_health::STATUS_WARNING: return "warning";
    case cvc_health::STATUS_ERROR: return "error";
  }
  return "?";
}

// An item type outside the three known kinds prints as "?".
const char *health_item_text(int t) {
  switch (t) {
    case cvc_health::ERROR_UPDATE: return "error";
    case cvc_health::WARNING_UPDATE: return "warning";
    case cvc_health::INFO_UPDATE: return "info";
  }
  return "?";
}

}  // namespace

// Holds references to the scenario, store and record file, so all three must outlive the driver.
// Per-agent conversation state is created on first contact.
struct driver::impl {
  const scenario &scen;
  store &db;
  record_file &records;
  output_fn out;

  // One planned request. For a config step, index selects into the agent's configs; for a collect
  // step it selects a stream, and it is always 0 in list mode.
  struct step {
    enum kind { reg, config, collect } k;
    std::size_t index = 0;  // configuration or stream
  };

  // plan holds the steps still to send. outstanding is the step whose response is awaited, and
  // outstanding_name is the request name that response must carry. batches counts answered collect
  // requests this round: one counter per stream, or a single one in list mode.
  struct agent_state {
    std::mutex mu;
    std::deque<step> plan;
    std::optional<step> outstanding;
    std::string outstanding_name;
    std::vector<std::uint32_t> batches;  // per stream, this round
  };

  // map_mu guards only the map. Each agent_state has its own mu, held through handle(), so
  // different agents are served at once. Entries are only ever added, so a reference returned by
  // state_of stays valid after the lock is released.
  std::mutex map_mu;
  std::map<std::string, std::unique_ptr<agent_state>> agents;

  impl(const scenario &s, store &d, record_file &r, output_fn o)
      : scen(s), db(d), records(r), out(std::move(o)) {}

  void print(output_kind k, const std::string &line) {
    // With no output function, printing does nothing.
    if (out) out(k, line);
  }

  void event(const std::string &agent, clock::time_point when, const char *level,
             const std::string &text) {
    std::string err;
    // A failed store is reported, but the event is still printed.
    if (!db.add_event(agent, when, level, text, &err))
      print(output_kind::event, "error: cannot store an event: " + err);
    print(output_kind::event, std::string(level) + ": " + agent + ": " + text);
  }

  agent_state &state_of(const std::string &agent) {
    std::lock_guard<std::mutex> lk(map_mu);
    // operator[] inserts an empty pointer for a new agent, which is filled on first sight.
    std::unique_ptr<agent_state> &p = agents[agent];
    if (!p) p = std::make_unique<agent_state>();
    return *p;
  }

  std::uint32_t idle_for(const scenario_agent *a) const {
    // A collecting agent idles for its collection interval between rounds. Otherwise the agent's
    // own idle timeout applies, and failing that the scenario's; agents missing from the scenario
    // get the scenario's.
    if (a != nullptr && a->collect) return a->interval;
    if (a != nullptr && a->idle_timeout) return *a->idle_timeout;
    return scen.idle_timeout;
  }

  // Health updates and log records ride on every packet.
  void keep_sections(const std::string &agent, const received &r) {
    for (const section *s : r.pkt().sections_named("cvc_health_update")) {
      cvc_health::status_update u;
      // An unparsable health update is noted and skipped, and the other updates are still stored.
      if (!s->parse(u)) {
        event(agent, r.time, "warning", "a health update that does not parse (" +
                                            std::to_string(s->data.size()) + " bytes)");
        continue;
      }
      std::string err;
      if (!db.add_health(agent, r.time, u, &err))
        print(output_kind::event, "error: cannot store a health update: " + err);
      std::string line = agent + " " + health_status_text(u.status());
      for (const auto &it : u.item())
        line += std::string(" [") + health_item_text(it.type()) + "] " + it.details();
      print(output_kind::health, line);
    }
    for (const section *s : r.pkt().sections_named("cvc_logs")) {
      std::vector<log_record> recs;
      std::string perr;
      const bool ok = parse_log_records(s->data, recs, perr);
      std::string err;
      // Records produced before a parse error are still stored and printed; the warning about the
      // malformed part follows them.
      if (!recs.empty() && !db.add_logs(agent, r.time, recs, &err))
        print(output_kind::event, "error: cannot store log records: " + err);
      for (const log_record &l : recs)
        print(output_kind::log, agent + " " + time_of(l.time) + " " + l.text);
      if (!ok) event(agent, r.time, "warning", "malformed log records: " + perr);
    }
  }

  void start_conversation(const std::string &agent, agent_state &st, const received &r) {
    // A check-in discards any earlier plan and pending request, so a late response to the old
    // conversation will be reported as not asked for.
    st.plan.clear();
    st.outstanding.reset();
    const scenario_agent *a = scen.find_agent(agent);
    const bool unregistered = r.name() == "cvc_unregistered";
    std::optional<std::string> app_version, cvc_version;
    // An unregistered agent is registered first, and every configuration is then sent whatever its
    // version. Without a host uuid nothing is planned, and next() answers idle.
    if (unregistered) {
      if (!scen.host_uuid) {
        event(agent, r.time, "warning",
              "checked in unregistered and the scenario has no \"register\": it is left idle");
        return;
      }
      st.plan.push_back({step::reg, 0});
    } else {
      cvc_control_proto::checkin_message c;
      if (r.pkt().parse_body(c)) {
        if (c.has_app_config_version()) app_version = c.app_config_version();
        if (c.has_cvc_config_version()) cvc_version = c.cvc_config_version();
      }
    }
    if (a == nullptr) return;
    for (std::size_t i = 0; i < a->configs.size(); ++i) {
      const scenario_config &c = a->configs[i];
      const std::optional<std::string> &have = c.library ? cvc_version : app_version;
      // A library config is compared with the check-in's cvc config version and any other config
      // with its app config version. A missing version means the config is sent. For example, a
      // reported "3" against a config version "3" skips it, while "4" sends it.
      if (unregistered || !have || *have != c.version) st.plan.push_back({step::config, i});
    }
    // List mode plans a single collect step and keeps one batch counter. Otherwise there is one
    // step per stream, in scenario order.
    if (a->collect && a->collect_list()) {
      // One request for all streams.
      st.batches.assign(1, 0);
      if (!a->streams.empty()) st.plan.push_back({step::collect, 0});
    } else if (a->collect) {
      st.batches.assign(a->streams.size(), 0);
      for (std::size_t i = 0; i < a->streams.size(); ++i) st.plan.push_back({step::collect, i});
    }
  }

  // An answer to a collection that is not "ok": noted with the agent's
  // reasons and the error lines of its log; true when so.
  bool collect_refused(const std::string &agent, const scenario_agent &a, const std::string &what,
                       const received &r) {
    const cvc_proto::response &resp = r.pkt().header.response();
    // Only status_error bodies carry reasons; a protocol error is described by its code and text
    // instead.
    if (resp.status() == cvc_proto::status_ok) return false;
    event(agent, r.time, "error",
          with_agent_log(what + " failed: " + status_text(resp) +
                             (resp.status() == cvc_proto::status_error
                                  ? ": " + error_reasons(a.collect_request, r.pkt())
                                  : std::string()),
                         r.pkt()));
    return true;
  }

  // The collect input of one stream, with its stored state; false (an
  // event noted) when the state cannot be read.
  bool collect_input_of(const std::string &agent, const scenario_agent &a, const scenario_stream &str,
                        clock::time_point now, common_proto::collect_input &in) {
    in.set_source_id(str.source_id);
    in.set_stream_id(str.stream_id);
    std::string state, err;
    // A negative result is a read error. A positive one means a state is stored and is passed back
    // to the agent; otherwise the agent starts with no previous state.
    const int found = db.get_state(agent, str.source_id, str.stream_id, state, &err);
    if (found < 0) {
      event(agent, now, "error", "cannot read the state of " + str.source_id + "/" + str.stream_id +
                                     ", not collecting it: " + err);
      return false;
    }
    if (found > 0) in.set_previous_stream_state(state);
    if (a.limit) in.set_limit(*a.limit);
    return true;
  }

  // The records of an answer's "formatted_ts_logs" sections; false (an
  // event noted) when they are malformed.
  bool records_of(const std::string &agent, const scenario_agent &a, const std::string &what,
                  const received &r, std::vector<collected_record> &recs) {
    std::string perr;
    // Every section is parsed into the same vector. One bad section rejects the whole answer, and
    // the callers then keep no records and leave the state where it was.
    const record_format format = a.event_lines() ? record_format::event_line : record_format::flat_file;
    for (const section *s : r.pkt().sections_named("formatted_ts_logs")) {
      if (!parse_formatted_ts_logs(s->data, recs, perr, format)) {
        event(agent, r.time, "error",
              "malformed records from " + what + " (" + perr + "): nothing kept, state not advanced");
        return false;
      }
    }
    if (a.event_lines()) {
      std::size_t unknown = 0;
      // A record with a null layout matched no known event-line layout.
      for (const collected_record &c : recs) unknown += c.layout == nullptr ? 1 : 0;
      if (unknown > 0)
        event(agent, r.time, "warning",
              what + ": " + std::to_string(unknown) + " of " + std::to_string(recs.size()) +
                  " records are not event lines of a known layout (kept as text only)");
    }
    return true;
  }

  // Appends records of one stream to the records file; false (an event
  // noted) when they cannot be written.
  bool keep_records(const std::string &agent, const scenario_stream &str,
                    std::vector<collected_record>::const_iterator first,
                    std::vector<collected_record>::const_iterator last, const received &r) {
    // An empty range writes nothing and succeeds, so the caller still stores the new stream state.
    if (first == last) return true;
    const std::string what = str.source_id + "/" + str.stream_id;
    const record_origin origin{agent, str.source_id, str.stream_id, r.time};
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(last - first));
    for (auto c = first; c != last; ++c) lines.push_back(record_json_line(*c, origin));
    std::string err;
    // On a failed write the caller skips storing the state, so the next collection starts from the
    // old state.
    if (!records.append(lines, &err)) {
      event(agent, r.time, "error", "cannot write records of " + what + ": " + err + " (state not advanced)");
      return false;
    }
    for (auto c = first; c != last; ++c)
      print(output_kind::record, what + " " + c->timestamp + " " + record_display_text(*c));
    return true;
  }

  // The next request of the conversation, or the idle message at its end.
  answer next(const std::string &agent, agent_state &st, clock::time_point now) {
    // Pops steps until one yields a request. Config and collect steps are skipped for an agent
    // missing from the scenario, and a collect step is skipped when its stream state cannot be
    // read. When the plan runs out, the pending step is cleared and the agent idles.
    const scenario_agent *a = scen.find_agent(agent);
    while (!st.plan.empty()) {
      const step s = st.plan.front();
      st.plan.pop_front();
      if (s.k == step::reg) {
        cvc_control_proto::register_input in;
        // Dereferencing is sound here because a registration step is only planned when the
        // scenario has a host uuid.
        in.set_host_uuid(*scen.host_uuid);
        if (scen.role_instance_uuid) in.set_role_instance_uuid(*scen.role_instance_uuid);
        st.outstanding = s;
        st.outstanding_name = "cvc_register";
        return answer::request("cvc_register", in);
      }
      if (a == nullptr) continue;
      if (s.k == step::config) {
        const scenario_config &c = a->configs[s.index];
        st.outstanding = s;
        st.outstanding_name = c.request;
        return answer::request(c.request, *c.params);
      }
      // Each stream whose state cannot be read is appended and then removed again. When no stream
      // remains, the step is skipped.
      if (a->collect_list()) {
        common_proto::collect_list_input list;
        for (const scenario_stream &str : a->streams)
          if (!collect_input_of(agent, *a, str, now, *list.add_sources_list()))
            list.mutable_sources_list()->RemoveLast();
        if (list.sources_list_size() == 0) continue;
        st.outstanding = s;
        st.outstanding_name = a->collect_request;
        return answer::request(a->collect_request, list);
      }
      common_proto::collect_input in;
      if (!collect_input_of(agent, *a, a->streams[s.index], now, in)) continue;
      st.outstanding = s;
      st.outstanding_name = a->collect_request;
      return answer::request(a->collect_request, in);
    }
    st.outstanding.reset();
    return answer::idle(idle_for(a));
  }

  // A refused, unparsable, malformed or unwritable answer returns before the state is stored and
  // without asking again, which ends that stream for this round.
  void take_collect(const std::string &agent, agent_state &st, const scenario_agent &a,
                    std::size_t index, const received &r) {
    const scenario_stream &str = a.streams[index];
    const std::string what = str.source_id + "/" + str.stream_id;
    if (collect_refused(agent, a, "collecting " + what, r)) return;
    common_proto::collect_output o;
    if (!r.pkt().parse_body(o)) {
      event(agent, r.time, "error", "the answer to collecting " + what + " does not parse");
      return;
    }
    std::vector<collected_record> recs;
    if (!records_of(agent, a, what, r, recs)) return;
    // A count mismatch only warns; every record actually received is kept.
    if (recs.size() != o.collected_events_count())
      event(agent, r.time, "warning",
            what + ": the answer counts " + std::to_string(o.collected_events_count()) +
                " records but holds " + std::to_string(recs.size()));
    if (!keep_records(agent, str, recs.cbegin(), recs.cend(), r)) return;
    std::string err;
    if (!db.put_state(agent, str.source_id, str.stream_id, o.new_stream_state(), r.time, &err))
      event(agent, r.time, "error", "cannot store the state of " + what + ": " + err);
    if (!o.is_end_of_stream()) {
      // Asks again for the same stream, ahead of later streams, until it reports end of stream or
      // the counter reaches max_batches. With max_batches 3, for example, a stream is asked at
      // most three times per round.
      if (++st.batches[index] < a.max_batches) st.plan.push_front({step::collect, index});
    }
  }

  // The answer to a list of streams: its outputs in the order collected,
  // the records of the one section split among them by their counts, and
  // the stream that failed, if any. The outputs before a failure keep
  // their records and states.
  void take_collect_list(const std::string &agent, agent_state &st, const scenario_agent &a,
                         const received &r) {
    // A write failure for one output stops the loop: earlier outputs keep their records and
    // states, while this one and later ones get neither, and nothing is asked again.
    const std::string what = a.collect_request + " of " + std::to_string(a.streams.size()) + " streams";
    if (collect_refused(agent, a, what, r)) return;
    common_proto::collect_list_output o;
    if (!r.pkt().parse_body(o)) {
      event(agent, r.time, "error", "the answer to " + what + " does not parse");
      return;
    }
    std::vector<collected_record> recs;
    if (!records_of(agent, a, what, r, recs)) return;
    std::uint64_t counted = 0;
    for (const common_proto::collect_output &c : o.collected_sources()) counted += c.collected_events_count();
    if (recs.size() != counted)
      event(agent, r.time, "warning",
            what + ": the answer counts " + std::to_string(counted) + " records but holds " +
                std::to_string(recs.size()));
    bool again = false;
    std::size_t at = 0;
    for (int i = 0; i < o.collected_sources_size(); ++i) {
      const common_proto::collect_output &c = o.collected_sources(i);
      // Records are attributed to the source and stream ids the agent reports, not to the
      // scenario's stream order.
      const scenario_stream str{c.source_id(), c.stream_id()};
      // The last output takes whatever the counts leave over.
      std::size_t n = std::min<std::size_t>(c.collected_events_count(), recs.size() - at);
      // For example, counts [2, 3] over 6 records give 2 then 4. Counts [5, 1] over 4 records give
      // 4 then 0, because the min keeps every range inside the vector.
      if (i + 1 == o.collected_sources_size()) n = recs.size() - at;
      if (!keep_records(agent, str, recs.cbegin() + static_cast<std::ptrdiff_t>(at),
                        recs.cbegin() + static_cast<std::ptrdiff_t>(at + n), r))
        return;
      at += n;
      std::string err;
      if (!db.put_state(agent, str.source_id, str.stream_id, c.new_stream_state(), r.time, &err))
        event(agent, r.time, "error",
              "cannot store the state of " + str.source_id + "/" + str.stream_id + ": " + err);
      // Another request is needed when any output carried records or has not reached its end of
      // stream.
      again = again || n > 0 || !c.is_end_of_stream();
    }
    // A failed stream is noted and ends the round, even when the outputs before it asked for more.
    if (o.has_error_stream()) {
      const common_proto::collect_error &e = o.error_stream();
      event(agent, r.time, "error",
            with_agent_log("collecting " + e.source_id() + "/" + e.stream_id() + " in " + what +
                               " failed: " + e.reason() + (e.host_wide_error() ? " (host-wide)" : ""),
                           r.pkt()));
      return;
    }
    // The agent stops at the first stream with events: the streams after
    // it come with the next request.
    again = again || o.collected_sources_size() < static_cast<int>(a.streams.size());
    // List mode counts its requests in the single batch counter at index 0.
    if (again && ++st.batches[0] < a.max_batches) st.plan.push_front({step::collect, 0});
  }

  void take_response(const std::string &agent, agent_state &st, const received &r) {
    const cvc_proto::response &resp = r.pkt().header.response();
    // A response with no pending step, or one naming a different request, changes no state.
    // handle() then calls next(), which sends the following planned step.
    if (!st.outstanding || resp.request_name() != st.outstanding_name) {
      event(agent, r.time, "warning",
            "a response to \"" + resp.request_name() + "\" that was not asked for (" +
                status_text(resp) + ")");
      return;
    }
    const step s = *st.outstanding;
    st.outstanding.reset();
    const scenario_agent *a = scen.find_agent(agent);
    if (s.k == step::reg) {
      if (resp.status() == cvc_proto::status_ok) {
        event(agent, r.time, "info", "registered with host uuid " + *scen.host_uuid);
      } else {
        event(agent, r.time, "error",
              "registration refused: " + status_text(resp) +
                  (resp.status() == cvc_proto::status_error ? ": " + error_reasons("cvc_register", r.pkt())
                                                            : std::string()));
        // A refused registration drops the rest of the plan, so no configuration or collection is
        // sent and the agent is left idle.
        st.plan.clear();
      }
      return;
    }
    if (a == nullptr) return;
    if (s.k == step::config) {
      const scenario_config &c = a->configs[s.index];
      // A refused configuration is only noted; the plan carries on with the next step.
      if (resp.status() == cvc_proto::status_ok)
        event(agent, r.time, "info", c.request + " accepted (version " + c.version + ")");
      else
        event(agent, r.time, "error",
              c.request + " refused: " + status_text(resp) +
                  (resp.status() == cvc_proto::status_error ? ": " + error_reasons(c.request, r.pkt())
                                                            : std::string()));
      return;
    }
    if (a->collect_list()) take_collect_list(agent, st, *a, r);
    else take_collect(agent, st, *a, s.index, r);
  }

  // Anything other than POST gets a 404, and a packet that does not decode gets a 400 with plain
  // text. Health and log sections are stored before the agent's lock is taken.
  answer handle(const received &r) {
    print(output_kind::packet, describe(r));
    if (r.method != "POST") return answer::not_found();
    const std::string agent = agent_of(r);
    if (!r.ok()) {
      event(agent, r.time, "warning",
            "a packet that does not decode on " + r.path + " (" + std::to_string(r.raw_body.size()) +
                " bytes): " + r.decoded.error);
      return answer::with_status(400, "bad packet: " + r.decoded.error + "\n", "text/plain");
    }
    keep_sections(agent, r);
    agent_state &st = state_of(agent);
    // The agent's lock is held for the rest of the call, store writes and next() included, so one
    // agent's packets are handled one at a time.
    std::lock_guard<std::mutex> lk(st.mu);
    switch (r.kind()) {
      case packet_kind::message:
        if (is_checkin(r.name())) {
          start_conversation(agent, st, r);
          // The first planned request goes back as the answer to the check-in itself.
          return next(agent, st, r.time);
        }
        event(agent, r.time, "warning", "an unexpected message \"" + r.name() + "\"");
        break;
      case packet_kind::response:
        take_response(agent, st, r);
        // Every response is answered with the next planned request, or with idle once the plan is
        // done.
        return next(agent, st, r.time);
      case packet_kind::request:
        event(agent, r.time, "warning", "a request \"" + r.name() + "\" sent to the controller");
        break;
      case packet_kind::none:
        event(agent, r.time, "warning", "a packet that is neither message, request nor response");
        break;
    }
    // An unexpected message, a request, or a packet of no kind ends the conversation: the plan and
    // pending step are cleared and the agent is told to idle.
    st.plan.clear();
    st.outstanding.reset();
    return answer::idle(idle_for(scen.find_agent(agent)));
  }
};

driver::driver(const scenario &s, store &db, record_file &records, output_fn out)
    : impl_(std::make_unique<impl>(s, db, records, std::move(out))) {}

driver::~driver() = default;

// Forwards to impl::handle; every request is answered there.
answer driver::handle(const received &r) { return impl_->handle(r); }

handler_fn driver::handler() {
  // The returned function holds a raw pointer to the impl, so it must not be called after the
  // driver is destroyed.
  impl *d = impl_.get();
  handler_fn self = [d](const received &r) { return d->handle(r); };
  // Without provisioning in the scenario, every request goes straight to handle().
  if (!d->scen.provisioning) return self;
  provisioning_options po;
  po.ca.ca_cert = d->scen.provisioning->ca_cert;
  po.ca.ca_key = d->scen.provisioning->ca_key;
  po.api_key = d->scen.provisioning->api_key;
  // The auth token is copied only when the scenario sets one; otherwise provisioning_options keeps
  // its default.
  if (d->scen.provisioning->auth_token) po.auth_token = *d->scen.provisioning->auth_token;
  return [po = std::move(po), self, d](const received &r) {
    provisioning_request req;
    // Paths that parse as provisioning requests are answered by provisioning_answer, which is also
    // given the plain handler. Every other path goes to the driver.
    if (parse_provisioning_path(r.path, req)) {
      answer a = provisioning_answer(po, r, self);
      // The request is printed only after it has been answered. The event goes under the instance
      // taken from the path, as info on HTTP 200 and as a warning otherwise.
      d->print(output_kind::packet, describe(r));
      d->event(req.instance, r.time, a.status == 200 ? "info" : "warning",
               a.status == 200 ? "provisioned a host certificate"
                               : "provisioning refused (HTTP " + std::to_string(a.status) + ")");
      return a;
    }
    return self(r);
  };
}

}  // namespace devctl
