// Host facts for the host metadata: DHCP servers, the computer name, the
// host's own addresses and the OS version.
#pragma once

#include <sys/socket.h>  // struct sockaddr_storage: one 128-byte address slot

#include <cstdint>

// DHCP servers of all adapters that are up: *count slots of IPv4 socket
// addresses (family 2, port 0), malloc'ed; the caller frees *list. An empty
// list is success; false (with an empty list) when the adapters cannot be
// read.
bool tmr_system_get_dhcp_srvs(uint32_t *count, struct sockaddr_storage **list);

// The computer name into a 256-byte buffer: 0, or the Windows error of the
// last attempt (the buffer is then empty).
uint32_t tmr_system_get_computer_name(char name[256]);

// The host's own IPv4 and IPv6 addresses: *count malloc'ed slots the caller
// frees. Returns 0 or a Windows socket error.
int tmr_system_get_local_addrs(uint32_t *count, struct sockaddr_storage **list);

// "product; major.minor.build; service pack; architecture", computed once;
// null when the version cannot be read.
const char *tmr_system_get_os_version_info();
