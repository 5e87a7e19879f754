// Helpers of the end-to-end tests of cv-elc: running a command line, and
// the records of a "formatted_ts_logs" section split into fields.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common_proto.piqi.pb.h"
#include "registry/plat_registry.h"

namespace elc_e2e_support {

// Runs a command line and returns its exit status and standard output.
inline int run(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The OS name of the machine root's registry as lines carry it (without
// spaces); empty when it cannot be read.
inline std::string machine_os_name() {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", PLAT_KEY_READ,
                        &k) != 0)
    return std::string();
  char name[256];
  uint32_t size = sizeof name, type = 0;
  const long rc = plat_reg_query_value(k, "ProductName", &type, name, &size);
  plat_reg_close_key(k);
  std::string os;
  if (rc != 0) return os;
  for (char c : std::string(name))
    if (c != ' ') os.push_back(c);
  return os;
}

// One record: its timestamp text and the TAB-separated fields of its line.
using record = std::pair<std::string, std::vector<std::string>>;

inline std::vector<record> records(const std::string &s) {
  std::vector<record> out;
  size_t at = 0;
  auto u32 = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = v << 8 | static_cast<uint8_t>(s[i + k]);
    return v;
  };
  while (at + 4 <= s.size()) {
    const uint32_t t = u32(at);
    const std::string ts = s.substr(at + 4, t);
    at += 4 + t;
    const uint32_t l = u32(at);
    const std::string line = s.substr(at + 4, l);
    at += 4 + l;
    std::vector<std::string> f;
    size_t b = 0;
    for (;;) {
      const size_t e = line.find('\t', b);
      f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    out.emplace_back(ts, f);
  }
  return out;
}

// The answer to one collection request.
struct collected {
  bool ok = false;
  common_proto::collect_output out;
  common_proto::collect_error err;
  std::vector<record> recs;
};

// Asks the agent (the harness of ffc_agent.h) for one "elc_collect" of
// the source's channel from state (null: none).
template <typename Agent>
collected collect(Agent &agent, const std::string &source, const std::string &channel, const std::string *state) {
  common_proto::collect_input in;
  in.set_source_id(source);
  in.set_stream_id(channel);
  if (state != nullptr) in.set_previous_stream_state(*state);
  collected c;
  auto r = agent.request("elc_collect", in);
  EXPECT_TRUE(r.has_value());
  if (!r) return c;
  if (r->is_response("elc_collect", cvc_proto::status_ok)) {
    c.ok = true;
    EXPECT_TRUE(r->pkt().parse_body(c.out));
  } else {
    EXPECT_TRUE(r->pkt().parse_body(c.err)) << devctl::describe(r);
  }
  if (const auto *s = r->find_section("formatted_ts_logs")) c.recs = records(s->data);
  return c;
}

}  // namespace elc_e2e_support
