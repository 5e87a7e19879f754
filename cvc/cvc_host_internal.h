// Pieces of the host-metadata module shared between its source files
// (cvc_host.cpp: cache and gathering; cvc_host_detect.cpp: environment
// detection and the Cloudstack server cache; cvc_host_ec2.cpp: the cloud
// metadata service; cvc_host_addr.cpp: addresses, names and the standalone
// path).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "cvc_host.h"

// Dictionary elements, appended in call order.
void cvc_host_dict_add_string(cvc_dict::dict *dict, const char *key, const std::string &value);
void cvc_host_dict_add_bool(cvc_dict::dict *dict, const char *key, bool value);

// The cloud metadata of one server (host text: a name, an IPv4 address or
// a bracketed IPv6 address), appended to dict with the host's own
// addresses; false (dict unchanged) when any item fails its checks.
bool fetch_ec2_api_metadata(const char *server, cvc_dict::dict *dict);

// Standalone: the host's own addresses and names.
bool fetch_local_metadata(cvc_dict::dict *dict);

// The value of a quoted key ("\"region\"") in the instance identity
// document: the text between the first two double quotes after the key,
// accepted when the text between the key and the first of those quotes,
// split at "{", "," and "}", gives exactly one non-empty piece. Logs
// CVC00724 and returns false otherwise.
bool get_json_value(const char *document, const char *quoted_key, std::string *value);

// The Cloudstack metadata server candidates: a one-entry list pointing at
// the cached server when there is one (*owned false), else the DHCP
// servers (*owned true: the caller frees *list).
void get_cloudstack_dhcp(uint32_t *count, struct sockaddr_storage **list, bool *owned);
// Remembers the server that answered (unless addr is the cache itself).
void cache_cloudstack_dhcp(const struct sockaddr_storage *addr);
// Empties the Cloudstack server cache.
void cvc_host_clear_cloudstack_cache();

// Host text for a URL: the numeric address, in brackets for IPv6; empty
// when it cannot be formatted.
std::string cvc_host_server_text(const struct sockaddr_storage *addr);
