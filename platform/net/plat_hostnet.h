// The network side of emulated remote hosts: what a host serves, the
// daemon that serves it, and the client calls that reach it (TCP port
// probes and the RPC endpoint mapper query).
//
// A remote host is a machine root under the hosts folder named by its
// numeric address (plat_path.h). It is reachable only while its daemon runs
// (plat_host_daemon_spawn, or "cvsys host serve ADDRESS"): the daemon
// listens on the host's address on each of its open ports. A host that is
// down is an address nobody serves; a stopped service is a port nobody
// listens on. Nothing here answers on behalf of a host that does not run.
//
// Settings, in the host's registry (HKEY_LOCAL_MACHINE of its root):
//   SYSTEM\Emulation\Network
//       "EventLogRpcPort" REG_DWORD     the event-log RPC endpoint's TCP port
//                                       (absent: 49665)
//       "ClosedPorts"     REG_MULTI_SZ  decimal ports among 135, 139, 445 and
//                                       the event-log port that nobody
//                                       listens on (absent: none)
//       "RemoteRegistry"  REG_DWORD     0: the remote registry service is
//                                       stopped: connecting the host's
//                                       registry fails with 53 (absent: runs)
//   SYSTEM\CurrentControlSet\Services\LanmanServer\Parameters
//       "AutoShareServer" REG_DWORD     0: the host offers no administrative
//                                       drive shares (C$, D$ ...): opening
//                                       one fails with 67 (absent: offered)
//
// The endpoint mapper. Port 135 (and port 445, standing for the named pipe
// \PIPE\epmapper, while 135 is open) answers a small line protocol of this
// layer's own (not the DCE/RPC wire format):
//   request  "EPM-LOOKUP <interface uuid> <major version>\n"
//   answer   one "<string binding>\n" per registered endpoint, then "END\n"
// The only registered interface is the event-log remoting interface
// (PLAT_RPC_EVENTLOG_UUID, version 1), at "ncacn_ip_tcp:<address>[<port>]",
// and only while its port is open (a stopped service registers nothing).
// Any other request gets "ERR\n"; a connection that says nothing for five
// seconds is closed.
//
// The classic event-log named pipe, \\host\IPC$\PIPE\eventlog (the file
// <host root>/ipc/PIPE/eventlog), exists while the daemon runs with port
// 445 and the event-log port open: the daemon makes it when it starts and
// removes it when it stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#define PLAT_RPC_EVENTLOG_UUID "F6BEAFF7-1E19-4FBB-9F8F-B89E2018337C"

enum : uint32_t {
  PLAT_WSA_IO_PENDING = 997,
  PLAT_WSAEACCES = 10013,
  PLAT_WSAEINVAL = 10022,
  PLAT_WSAEADDRINUSE = 10048,
  PLAT_WSAEADDRNOTAVAIL = 10049,
  PLAT_WSAENETUNREACH = 10051,
  PLAT_WSAETIMEDOUT = 10060,
  PLAT_WSAECONNREFUSED = 10061,
  PLAT_WSAEHOSTUNREACH = 10065,
  PLAT_RPC_S_SERVER_UNAVAILABLE = 1722,
  PLAT_EPT_S_NOT_REGISTERED = 1753,
};

// The TCP ports a host offers when nothing is closed.
enum : uint16_t {
  PLAT_PORT_EPMAP = 135,
  PLAT_PORT_NETBIOS_SSN = 139,
  PLAT_PORT_SMB = 445,
  PLAT_PORT_EVENTLOG_DEFAULT = 49665,
};

struct plat_host_settings {
  uint16_t eventlog_rpc_port = PLAT_PORT_EVENTLOG_DEFAULT;
  std::vector<uint16_t> closed_ports;
  bool admin_shares = true;
  bool remote_registry = true;
};

// Reads a host's settings (defaults for what is not stored): 0, 53 when
// the host has no machine root, or a registry error.
uint32_t plat_host_settings_read(const std::string &address, plat_host_settings *out);
// Stores them in the host's registry: 0, 53, 87 (port 0), or a registry error.
uint32_t plat_host_settings_write(const std::string &address, const plat_host_settings &s);
// The ports the host listens on: 135, 139, 445 and the event-log port,
// without the closed ones.
std::vector<uint16_t> plat_host_open_ports(const plat_host_settings &s);

// Starts the daemon of a host as a child process (fork, no exec). Its
// sockets listen before this returns, so a probe made afterwards is
// answered. 0 and the child's pid; 53 (no machine root), 87 (not a numeric
// address), or the socket error of the first port that cannot be bound
// (10048 in use, 10049 the address is not local, 10013).
// The child ends with the calling process (parent-death signal).
uint32_t plat_host_daemon_spawn(const std::string &address, pid_t *pid);
// Stops a daemon started above (SIGTERM, then waits for it): 0, or 87 when
// pid is not such a child.
uint32_t plat_host_daemon_stop(pid_t pid);
// Runs the daemon in the calling process until SIGTERM or SIGINT; ready()
// (may be null) is called once every port listens. 0 after a signal, else
// the error code as for plat_host_daemon_spawn.
uint32_t plat_host_serve(const std::string &address, void (*ready)(const std::vector<uint16_t> &));

// One port of a probe: port in, result out (0 connected, else a socket
// error: 10061 refused, 10060 no answer within the time-out, 997 still
// pending when a wait for any ended early).
struct plat_port_probe {
  uint16_t port = 0;
  uint32_t result = PLAT_WSA_IO_PENDING;
};

// Probes TCP ports of host (numeric IPv4 or IPv6 address, no name lookup)
// with parallel non-blocking connects sharing one time-out. wait_all: until
// every connect has an outcome; else until the first one connects. Returns
// the number of ports that connected. An address that is not numeric gives
// every port 10022.
size_t plat_probe_ports(const std::string &host, std::vector<plat_port_probe> *ports,
                        bool wait_all, uint32_t timeout_ms);

// Asks the endpoint mapper of host for the endpoints of an interface
// (uuid text without braces, any case; major version). protseq selects the
// transport of the query: "ncacn_ip_tcp" (port 135) or "ncacn_np" (the
// \PIPE\epmapper named pipe: port 445). 0 with the string bindings
// ("ncacn_ip_tcp:127.0.0.2[49665]"), 1753 when the mapper knows no
// endpoint of the interface, 1722 when it cannot be reached, does not
// answer within timeout_ms or answers nonsense, 87 for a bad argument.
uint32_t plat_rpc_ep_lookup(const std::string &host, const std::string &protseq,
                            const std::string &uuid, uint16_t version, uint32_t timeout_ms,
                            std::vector<std::string> *bindings);

// Splits a string binding "protseq:address[endpoint]" (optional
// "uuid@" prefix, endpoint options after a comma ignored): false when it is
// not of that form.
bool plat_rpc_string_binding_parse(const std::string &binding, std::string *protseq,
                                   std::string *address, std::string *endpoint);

// Parses an endpoint mapper answer (the text after the request) into its
// bindings: 0, 1753 (no binding), or 1722 (not a complete, well-formed
// answer). Used by plat_rpc_ep_lookup; bounded to the text given.
uint32_t plat_rpc_ep_parse_answer(const std::string &answer, std::vector<std::string> *bindings);
