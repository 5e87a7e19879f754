// HTTP(S) transport to the controller on libcurl: one connection object per
// peer, reused for every request; a process-wide share handle for the DNS
// cache. Also serves plain GETs (metadata, provisioning).
#pragma once

#include <cstddef>
#include <cstdint>

struct cvc_socket_params {
  const char *host = nullptr;
  uint16_t port = 0;  // 0: scheme default
  const char *user = nullptr;
  const char *password = nullptr;
  const char *url_path = nullptr;
  int header_count = 0;
  const char *const *headers = nullptr;
  bool use_proxy = false;
  bool https = false;
  bool verify_server = false;
  bool client_cert = false;
  const char *ca_file = nullptr;
  const char *cert_file = nullptr;
  const char *key_file = nullptr;
  long connect_timeout_ms = 0;  // below 1: 120000
  long total_timeout_ms = 0;    // below 1: 120000
  bool quiet = false;
  bool empty_404 = false;
  bool use_share = false;
  bool follow_redirects = false;
  const char *accept_type = nullptr;
};

struct cvc_connection;

bool cvc_socket_init();
// The controller connection, from the configuration.
cvc_connection *cvc_socket_connect();
cvc_connection *cvc_socket_connect_ex(const cvc_socket_params *params,
                                      bool subject_header, bool role_header,
                                      bool verbose);
int cvc_socket_send_header(int64_t packet_len, cvc_connection *conn,
                           bool compressed);
int cvc_socket_send_data(int64_t len, cvc_connection *conn, const void *data);
// The same for a body made of pieces sent in order (their lengths add up to
// the packet length given to cvc_socket_send_header); the pieces stay
// unchanged until the call returns.
struct cvc_send_piece {
  const void *data;
  size_t len;
};
int cvc_socket_send_pieces(const cvc_send_piece *pieces, size_t count, cvc_connection *conn);
int cvc_socket_request_data(cvc_connection *conn, const char *path);
// Copies up to len bytes of the answer from the read position; -1 on error.
int64_t cvc_socket_recv_data(int64_t len, cvc_connection *conn, void *dest);
// Number of answer bytes of the last request.
int64_t cvc_socket_received_length(const cvc_connection *conn);
// True when an answer header line began with "Via:".
bool cvc_socket_proxy_seen(const cvc_connection *conn);
// Base URL as built at creation (for diagnostics and tests).
const char *cvc_socket_base_url(const cvc_connection *conn);
// Content type of the last answer when no accept type was given.
const char *cvc_socket_content_type(const cvc_connection *conn);
void cvc_socket_close(cvc_connection *conn);

// Proxy for a host from the machine's default proxy settings, or null for
// a direct connection.
const char *tmr_socket_get_host_proxy(const char *host, bool https);
