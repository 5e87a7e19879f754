// Host metadata: what an agent-mode or remote-mode program tells the
// controller about the host it runs on (operating system, virtual-machine
// environment, cloud instance identity, host names, public and local IP
// addresses), gathered into a host_metadata.metadata record with a SHA-1
// checksum and a timestamp and cached for the process. Also the library's
// IP address helpers (parse, format, classify, reverse-resolve).
//
// Everything here runs on the session thread; nothing is locked.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dict.piqi.pb.h"
#include "host_metadata.piqi.pb.h"

// --- the cached record ------------------------------------------------------

// The cached metadata, gathered first when due (stale, or older than 300
// seconds). Agent and remote mode only. Null when there is no usable record
// (never gathered successfully, or another mode).
const host_metadata::metadata *cvc_host_get_metadata();
// Stale flag set, or now is more than 300 seconds past the cached record's
// timestamp.
bool cvc_host_metadata_refresh_due();
// Marks the cached record stale: the next use gathers it again.
void cvc_host_metadata_mark_stale();
// Forgets the detected host type (detected again on the next gathering).
void cvc_host_forget_type();

// Gathers the record and replaces the cache on success (the stale flag is
// then cleared). Agent and remote mode only; false otherwise or when the
// gathering fails (the previous cache stays).
bool cvc_host_fetch_metadata();

// Probes the cloud metadata services: 2 (Amazon EC2) when the EC2 server
// answers directly, 5 (Cloudstack) when one of the DHCP servers does, else
// 1 (standalone).
int cvc_host_detect_type();

// --- where the metadata services are ----------------------------------------

// The metadata servers and the probe time-outs. In production the EC2
// service is at 169.254.169.254 and a Cloudstack service at one of the
// host's DHCP servers, both on the HTTP port; the time-outs are those of
// the detection probes. Tests point these at servers on loopback.
struct cvc_host_metadata_servers {
  std::string ec2_server = "169.254.169.254";
  // HTTP port of every metadata server; 0 is the scheme default (80).
  uint16_t port = 0;
  // Cloudstack candidates: the DHCP servers of the host's adapters, unless
  // dhcp_from_adapters is off; then these numeric addresses, in order.
  bool dhcp_from_adapters = true;
  std::vector<std::string> dhcp_servers;
  long probe_connect_timeout_ms = 5000;
  long probe_total_timeout_ms = 30000;
  // Time-outs of the metadata fetch itself; below 1: the transport's
  // default (120000 ms).
  long fetch_timeout_ms = 0;
  // Reverse resolution of the public addresses into the public host name.
  bool reverse_dns = true;
};

// Development and test runs set CVC_METADATA_SERVER=ADDRESS[:PORT] in the
// environment: that server replaces 169.254.169.254, no DHCP-provided
// server is probed and no reverse DNS lookup is made, so nothing the
// metadata gathering does leaves the host.
void cvc_host_set_metadata_servers(const cvc_host_metadata_servers &servers);
const cvc_host_metadata_servers &cvc_host_get_metadata_servers();

// --- IP address helpers ------------------------------------------------------

enum {
  CVC_ADDR_PUBLIC = 0,
  CVC_ADDR_PRIVATE = 1,
  CVC_ADDR_LINK_LOCAL = 2,
  CVC_ADDR_LOOPBACK = 3,
  CVC_ADDR_MULTICAST = 4,
  CVC_ADDR_OTHER = 5,  // not IPv4 or IPv6
};

// The class of an address: 10/8, 172.16/12, 192.168/16 and fc00::/7 are
// private; 169.254/16 and fe80::/10 link-local; 127/8 and ::1 loopback;
// 224/4 and ff00::/8 multicast; anything else public.
int cvc_host_addr_class(const struct sockaddr *addr);

// Parses a numeric IPv4 or IPv6 address into the slot (family 0 when it
// does not parse). "localhost", "..localmachine" and "" are refused.
bool cvc_host_ip_aton(struct sockaddr_storage *slot, const char *text);
// Formats an IPv4 or IPv6 address numerically, in lower case; the text is
// left empty on failure.
bool cvc_host_ip_ntoa(const struct sockaddr *addr, char *text, size_t size);
// The host name an address resolves back to, when it is a valid host name
// under a known top-level domain; else false with an empty name.
bool cvc_host_resolve_ip(const char *addr_text, char name[256]);

// True for a lower-case host name made of letters, digits, "-", "." and
// "_", not beginning or ending with "." and without "..".
bool cvc_host_valid_hostname(const char *name);
// True when the label is one of the top-level domains the reverse
// resolution accepts (the root zone of early 2013: country codes, the
// generic domains and the internationalised ones in their "xn--" form).
bool cvc_host_known_tld(const char *label);

// The four address lists of a gathering: addresses one per line.
struct cvc_host_addr_lists {
  std::string public_ipv4;
  std::string public_ipv6;
  std::string local_ipv4;
  std::string local_ipv6;
};

// Formats an address and appends it to the list its class and family
// choose: public to the public lists, private and link-local to the local
// ones; loopback, multicast and other families are dropped.
void cvc_host_classify_address(const struct sockaddr *addr, cvc_host_addr_lists *lists);

// Writes the lists into the dictionary ("public_ipv4", "public_ipv6",
// "local_ipv4", "local_ipv6"; each a sorted list of unique addresses, left
// out when empty), then a reverse-resolved "public_hostname" and the
// computer name as "local_hostname" for the names marked missing.
void cvc_host_add_addresses(const cvc_host_addr_lists *lists, cvc_dict::dict *dict,
                            bool public_hostname_missing, bool local_hostname_missing);
