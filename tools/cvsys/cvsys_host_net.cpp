// "cvsys host set|show|serve": what a remote host offers on the network and
// the daemon that offers it (platform/net/plat_hostnet.h).
//
//   host set ADDRESS [--rpc-port N] [--close PORT[,PORT...]]
//                    [--open PORT[,PORT...]] [--admin-shares on|off]
//                    [--remote-registry on|off]
//   host show ADDRESS
//   host serve ADDRESS     listens until SIGTERM or SIGINT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cvsys.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"

namespace {

const char kSetUsage[] =
    "cvsys host set ADDRESS [--rpc-port N] [--close PORT[,PORT...]] [--open PORT[,PORT...]] "
    "[--admin-shares on|off] [--remote-registry on|off]";

bool parse_port(const std::string &text, uint16_t *out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_ports(const std::string &list, std::vector<uint16_t> *out) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    uint16_t p = 0;
    if (!parse_port(list.substr(i, end - i), &p)) return false;
    out->push_back(p);
    i = end + 1;
  }
  return true;
}

std::string describe(uint32_t rc) {
  const char *text = plat_system_message(rc);
  return std::to_string(rc) + (text != nullptr ? std::string(" (") + text + ")" : std::string());
}

void print_settings(const std::string &address, const plat_host_settings &s) {
  printf("Host %s\n  event log RPC port: %u\n  listening ports:", address.c_str(),
         static_cast<unsigned>(s.eventlog_rpc_port));
  for (uint16_t p : plat_host_open_ports(s)) printf(" %u", static_cast<unsigned>(p));
  printf("\n  closed ports:");
  for (uint16_t p : s.closed_ports) printf(" %u", static_cast<unsigned>(p));
  printf("\n  administrative shares: %s\n  remote registry: %s\n", s.admin_shares ? "on" : "off",
         s.remote_registry ? "on" : "off");
}

int host_set(const cvsys_args &args) {
  if (args.size() < 2) return cvsys_fail("missing address (usage: %s)", kSetUsage);
  const std::string &address = args[1];
  plat_host_settings s;
  uint32_t rc = plat_host_settings_read(address, &s);
  if (rc != 0) return cvsys_fail("host %s: %s", address.c_str(), describe(rc).c_str());
  for (size_t i = 2; i < args.size(); i += 2) {
    const std::string &opt = args[i];
    if (i + 1 >= args.size()) return cvsys_fail("%s needs a value (usage: %s)", opt.c_str(), kSetUsage);
    const std::string &v = args[i + 1];
    std::vector<uint16_t> ports;
    if (opt == "--rpc-port") {
      if (!parse_port(v, &s.eventlog_rpc_port)) return cvsys_fail("bad port '%s'", v.c_str());
    } else if (opt == "--close" || opt == "--open") {
      if (!parse_ports(v, &ports)) return cvsys_fail("bad port list '%s'", v.c_str());
      for (uint16_t p : ports) {
        std::vector<uint16_t> &c = s.closed_ports;
        std::erase(c, p);
        if (opt == "--close") c.push_back(p);
      }
    } else if (opt == "--remote-registry") {
      if (v != "on" && v != "off") return cvsys_fail("--remote-registry takes on or off");
      s.remote_registry = v == "on";
    } else if (opt == "--admin-shares") {
      if (v != "on" && v != "off") return cvsys_fail("--admin-shares takes on or off");
      s.admin_shares = v == "on";
    } else {
      return cvsys_fail("unknown option %s (usage: %s)", opt.c_str(), kSetUsage);
    }
  }
  rc = plat_host_settings_write(address, s);
  if (rc != 0) return cvsys_fail("host %s: %s", address.c_str(), describe(rc).c_str());
  print_settings(address, s);
  return 0;
}

int host_show(const cvsys_args &args) {
  if (args.size() != 2) return cvsys_fail("usage: cvsys host show ADDRESS");
  plat_host_settings s;
  const uint32_t rc = plat_host_settings_read(args[1], &s);
  if (rc != 0) return cvsys_fail("host %s: %s", args[1].c_str(), describe(rc).c_str());
  print_settings(args[1], s);
  return 0;
}

void announce(const std::vector<uint16_t> &ports) {
  printf("listening:");
  for (uint16_t p : ports) printf(" %u", static_cast<unsigned>(p));
  printf("\n");
  fflush(stdout);
}

int host_serve(const cvsys_args &args) {
  if (args.size() != 2) return cvsys_fail("usage: cvsys host serve ADDRESS");
  const uint32_t rc = plat_host_serve(args[1], announce);
  if (rc != 0) return cvsys_fail("host %s: cannot serve: %s", args[1].c_str(), describe(rc).c_str());
  return 0;
}

}  // namespace

int cvsys_host_net(const cvsys_args &args) {
  if (args[0] == "set") return host_set(args);
  if (args[0] == "show") return host_show(args);
  return host_serve(args);
}
