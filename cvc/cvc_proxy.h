// The machine's default proxy as the transport uses it: imported once from
// the platform's WinHTTP default-proxy settings (HTTP proxy, HTTPS proxy,
// bypass list compiled to a regular expression). The transport asks
// tmr_socket_get_host_proxy (cvc_socket.h) per connection.
#pragma once

#include <string>

// The regular expression a WinHTTP bypass list stands for: "^(" + the
// entries (separated by "; \t\n\v\f\r") joined with "|" + ")$", where
// "<local>" (any letter case) becomes "[0-9A-Za-z-_]+", and in any other
// entry "*" becomes ".*", ASCII letters and digits stay, every other ASCII
// character is escaped with a backslash and a byte above 126 becomes ".".
// False (and an empty pattern) for a null or empty list.
bool bypass_list_to_regex(const char *bypass_list, std::string *pattern);

// Forgets the imported settings (and the compiled bypass pattern): the next
// tmr_socket_get_host_proxy imports the machine's settings again.
void tmr_socket_forget_proxy();
