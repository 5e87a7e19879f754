// Reaching a remote host: UNC path forms, logon and impersonation, TCP port
// probes, the event log port from the host's RPC endpoint mapper, and the
// chain of requirement checks that tells the controller why a host cannot
// be collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct host_entry;

// "\\<name>" with the IPv6 literal form for IPv6 hosts ("fe80--1.ipv6-literal.net").
std::string elc_unc_prefix(const host_entry &h);
// The UNC form of a path of the host: the prefix, a backslash and the path
// with its first ":" turned into "$" (C:\Windows -> \\host\C$\Windows).
std::string elc_unc_path(const host_entry &h, const std::string &path);

// One port of a probe.
struct elc_port_probe {
  uint16_t port = 0;
  uint32_t result = 0;  // socket error, 0 connected
  bool dynamic = false;  // the event log RPC port (changes the report's wording)
};

// Probes the ports of the host in parallel within one 15-second budget,
// waiting for all or for the first that connects. Logs each port; with
// report, a closed port is also reported. Returns the number connected.
size_t elc_net_check_ports(const host_entry &h, std::vector<elc_port_probe> *ports, bool wait_all,
                         bool report);
// The host-up probe of 135, 139 and 445 (waiting for all, no reports):
// the number connected; port 135's result in *port135.
size_t elc_net_host_up(const host_entry &h, uint32_t *port135);

// The ports a collection needs: V1 hosts 445 or 139 (the first that
// answers); V2 hosts also 135 and the event log port the endpoint mapper
// names. Failures are reported.
bool elc_net_check_required_ports_v1(const host_entry &h);
bool elc_net_check_required_ports_v2(const host_entry &h);
// The check of the host's collection mode.
bool elc_net_check_required_ports(const host_entry &h);

// The event log RPC port the host's endpoint mapper names, 0 when none.
uint16_t elc_net_eventlog_port(const host_entry &h);

// Logon with the source's credentials (new credentials: kept for outgoing
// access) and impersonation of the token, reusing a kept token: 0 or -1.
int login_user(host_entry *h);

// The requirement checks after a failed bind, discovery or collection of
// a remote host; sets *host_wide unless every check passes.
void elc_check_requirements(host_entry *h, bool *host_wide);
