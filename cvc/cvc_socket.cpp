#include "cvc_socket.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvc_config.h"
#include "cvc_config_store.h"
#include "cvc_log.h"
#include "tmr_system.h"

namespace {

constexpr size_t kRecvInitial = 65536;
// The largest answer taken from any peer. Controller packets, provisioning
// bundles and metadata documents are far smaller; a peer that sends more
// (or streams without end) fails the request instead of growing the
// buffer until memory runs out.
constexpr size_t kRecvMax = size_t{64} << 20;
constexpr size_t kTextMax = 256;  // 255 characters and a terminator

CURLSH *g_share = nullptr;

const char kSubjectPrefix[] = "X-SSL-Certificate-Subject: ";
const char kEncodingLine[] = "Content-Encoding: deflate";

}  // namespace

struct cvc_connection {
  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  char base_url[kTextMax] = {};
  char default_path[kTextMax] = {};
  // The request body: pieces sent one after the other.
  const cvc_send_piece *pieces = nullptr;
  size_t piece_count = 0;
  size_t piece_index = 0;
  size_t piece_pos = 0;
  cvc_send_piece single{};
  uint8_t *recv = nullptr;
  size_t recv_cap = 0;
  size_t recv_len = 0;
  size_t recv_pos = 0;
  bool have_accept = false;
  char accept_type[64] = {};
  bool proxy_seen = false;
  char error_text[CURL_ERROR_SIZE] = {};
  bool subject_header = false;
  bool role_header = false;
  bool deflate_header = false;
  int log_level = CVC_LOG_ERROR;
  bool empty_404 = false;
  bool recv_overflow = false;
};

namespace {

void share_lock(CURL *, curl_lock_data, curl_lock_access, void *) {
  cvc_lock();
}
void share_unlock(CURL *, curl_lock_data, void *) { cvc_unlock(); }

size_t read_cb(char *buf, size_t size, size_t nitems, void *userdata) {
  auto *c = static_cast<cvc_connection *>(userdata);
  size_t room = size * nitems;
  size_t done = 0;
  while (done < room && c->piece_index < c->piece_count) {
    const cvc_send_piece &p = c->pieces[c->piece_index];
    size_t left = p.len - c->piece_pos;
    size_t n = left < room - done ? left : room - done;
    if (n > 0) std::memcpy(buf + done, static_cast<const uint8_t *>(p.data) + c->piece_pos, n);
    done += n;
    c->piece_pos += n;
    if (c->piece_pos == p.len) {
      c->piece_index++;
      c->piece_pos = 0;
    }
  }
  return done;
}

size_t write_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *c = static_cast<cvc_connection *>(userdata);
  size_t n = size * nmemb;
  if (n > kRecvMax - c->recv_len) {
    // fewer bytes than offered ends the transfer with a write error
    if (!c->recv_overflow)
      cvc_logm("cvc_socket_send_request", c->log_level, "CVC00351",
               "Answer larger than %llu bytes refused",
               static_cast<unsigned long long>(kRecvMax));
    c->recv_overflow = true;
    return 0;
  }
  if (c->recv_len + n > c->recv_cap) {
    size_t cap = c->recv_cap * 2;
    if (cap < c->recv_len + n) cap = c->recv_len + n;
    void *p = std::realloc(c->recv, cap);
    if (p == nullptr) tmr_system_out_of_memory("realloc()");
    c->recv = static_cast<uint8_t *>(p);
    c->recv_cap = cap;
  }
  std::memcpy(c->recv + c->recv_len, ptr, n);
  c->recv_len += n;
  return n;
}

size_t header_cb(char *buf, size_t size, size_t nitems, void *userdata) {
  auto *c = static_cast<cvc_connection *>(userdata);
  size_t n = size * nitems;
  if (n >= 4 && strncasecmp(buf, "Via:", 4) == 0) c->proxy_seen = true;
  return n;
}

bool set_headers(cvc_connection *c, const char *func) {
  CURLcode rc = curl_easy_setopt(c->easy, CURLOPT_HTTPHEADER, c->headers);
  if (rc != CURLE_OK) {
    cvc_logm(func, c->log_level, "CVC00302", "Unable to set %s: (%d) %s",
             "CURLOPT_HTTPHEADER", static_cast<int>(rc), curl_easy_strerror(rc));
    return false;
  }
  return true;
}

// Rebuilds the header list without the first line that begins with prefix.
bool remove_curl_header(cvc_connection *c, const char *prefix) {
  size_t plen = std::strlen(prefix);
  curl_slist *rebuilt = nullptr;
  bool removed = false;
  for (curl_slist *p = c->headers; p != nullptr; p = p->next) {
    if (!removed && std::strncmp(p->data, prefix, plen) == 0) {
      removed = true;
      continue;
    }
    curl_slist *n = curl_slist_append(rebuilt, p->data);
    if (n == nullptr) tmr_system_out_of_memory("malloc()");
    rebuilt = n;
  }
  curl_slist_free_all(c->headers);
  c->headers = rebuilt;
  return set_headers(c, "remove_curl_header");
}

bool append_curl_header(cvc_connection *c, const char *line) {
  if (std::strlen(line) > kTextMax - 1) {
    cvc_logm("append_curl_header", c->log_level, "CVC00325",
             "Unable to add header %s", line);
    return false;
  }
  curl_slist *n = curl_slist_append(c->headers, line);
  if (n == nullptr) tmr_system_out_of_memory("malloc()");
  c->headers = n;
  return set_headers(c, "append_curl_header");
}

// Keeps the identity headers current: the certificate subject (rebuilt for
// every request), the role instance id (once) and the deflate marker.
bool update_identity_headers(cvc_connection *c, bool compressed) {
  cvc_config_t *cfg = cvc_config_get();
  if (c->subject_header) {
    if (!remove_curl_header(c, kSubjectPrefix)) return false;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "X-SSL-Certificate-Subject: "
                  "/C=US/ST=TEXAS/O=Corvane, inc./OU=%s/OU=%s/CN=%s",
                  cfg ? cfg->cust_uuid.c_str() : CVC_ZERO_UUID,
                  cfg ? cvc_config_reg_inst_type_name() : "host",
                  cfg && !cfg->host_uuid.empty() ? cfg->host_uuid.c_str()
                                                 : CVC_ZERO_UUID);
    if (!append_curl_header(c, line)) return false;
  }
  if (c->role_header && cfg != nullptr && !cfg->role_instance_uuid.empty()) {
    char line[1024];
    std::snprintf(line, sizeof line, "X-Role-Inst-ID: %s",
                  cfg->role_instance_uuid.c_str());
    if (!append_curl_header(c, line)) return false;
    c->role_header = false;
  }
  if (compressed != c->deflate_header) {
    bool ok = compressed ? append_curl_header(c, kEncodingLine)
                         : remove_curl_header(c, kEncodingLine);
    if (!ok) return false;
    c->deflate_header = compressed;
  }
  return true;
}

// Header lines whose values are secrets: the transfer trace shows "<set>".
const char *const kSecretHeaders[] = {"X-Corvane-API-Key:", "X-Corvane-Auth-Token:"};

void trace_lines(const char *mark, const char *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    size_t len = end - at;
    if (len > 0 && data[at + len - 1] == '\r') --len;
    const char *line = data + at;
    bool secret = false;
    for (const char *h : kSecretHeaders) {
      size_t hl = std::strlen(h);
      if (len >= hl && strncasecmp(line, h, hl) == 0) {
        std::fprintf(stderr, "%s%.*s <set>\n", mark, static_cast<int>(hl), line);
        secret = true;
        break;
      }
    }
    if (!secret) std::fprintf(stderr, "%s%.*s\n", mark, static_cast<int>(len), line);
    at = end + 1;
  }
}

// The verbose transfer trace ("--debug-http"), written as libcurl's own
// is, but with the values of secret headers left out.
int debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *) {
  switch (type) {
    case CURLINFO_TEXT:
      trace_lines("* ", data, size);
      break;
    case CURLINFO_HEADER_IN:
      trace_lines("< ", data, size);
      break;
    case CURLINFO_HEADER_OUT:
      trace_lines("> ", data, size);
      break;
    default:
      break;
  }
  return 0;
}

#define SETOPT(conn, func, opt, val)                                          \
  do {                                                                        \
    CURLcode rc_ = curl_easy_setopt((conn)->easy, opt, val);                  \
    if (rc_ != CURLE_OK) {                                                    \
      cvc_logm(func, (conn)->log_level, "CVC00302",                  \
               "Unable to set %s: (%d) %s", #opt, static_cast<int>(rc_),       \
               (conn)->error_text[0] ? (conn)->error_text                      \
                                    : curl_easy_strerror(rc_));               \
      goto fail;                                                              \
    }                                                                         \
  } while (0)

void clear_transfer_state(cvc_connection *c) {
  c->recv_overflow = false;
  c->pieces = nullptr;
  c->piece_count = 0;
  c->piece_index = 0;
  c->piece_pos = 0;
  c->recv_len = 0;
  c->recv_pos = 0;
}

int cvc_socket_send_request(cvc_connection *c, bool post, const char *path) {
  const char *func = "cvc_socket_send_request";
  char url[kTextMax];
  long code = 0;
  curl_off_t clen = -1;
  char *ctype = nullptr;
  CURLcode rc;
  int n = std::snprintf(url, sizeof url, "%s%s", c->base_url,
                        path != nullptr ? path : c->default_path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
    cvc_logm(func, c->log_level, "CVC00302", "Unable to set %s: (%d) %s",
             "CURLOPT_URL", static_cast<int>(CURLE_URL_MALFORMAT),
             "URL too long");
    return -1;
  }
  SETOPT(c, func, CURLOPT_URL, url);
  SETOPT(c, func, CURLOPT_POST, post ? 1L : 0L);
  if (post) {
    SETOPT(c, func, CURLOPT_READDATA, c);
    SETOPT(c, func, CURLOPT_READFUNCTION, read_cb);
  } else {
    SETOPT(c, func, CURLOPT_READDATA, static_cast<void *>(nullptr));
    SETOPT(c, func, CURLOPT_READFUNCTION,
           static_cast<curl_read_callback>(nullptr));
    SETOPT(c, func, CURLOPT_HTTPGET, 1L);
  }
  SETOPT(c, func, CURLOPT_WRITEDATA, c);
  SETOPT(c, func, CURLOPT_WRITEFUNCTION, write_cb);
  SETOPT(c, func, CURLOPT_HEADERDATA, c);
  SETOPT(c, func, CURLOPT_HEADERFUNCTION, header_cb);

  c->error_text[0] = '\0';
  c->proxy_seen = false;
  if (!c->have_accept) c->accept_type[0] = '\0';
  rc = curl_easy_perform(c->easy);
  if (rc != CURLE_OK) {
    cvc_logm(func, c->log_level, "CVC00313",
             "Unable to transfer data: (%d) %s", static_cast<int>(rc),
             c->error_text[0] ? c->error_text : curl_easy_strerror(rc));
    return -1;
  }
  rc = curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    cvc_logm(func, c->log_level, "CVC00314",
             "Unable to get response code: (%d) %s", static_cast<int>(rc),
             c->error_text[0] ? c->error_text : curl_easy_strerror(rc));
    return -1;
  }
  if (code == 404) {
    if (c->empty_404) {
      cvc_logm(func, CVC_LOG_TRACE, "CVC00342",
               "Response code 404 treated as empty data");
      c->recv_len = 0;
      return 0;
    }
    cvc_logm(func, c->log_level, "CVC00315", "Response http code is %ld",
             code);
    return -1;
  }
  if (code > 299) {
    cvc_logm(func, c->log_level, "CVC00315", "Response http code is %ld",
             code);
    return -1;
  }
  rc = curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &clen);
  if (rc != CURLE_OK) {
    cvc_logm(func, c->log_level, "CVC00307",
             "Unable to get content length info: (%d) %s", static_cast<int>(rc),
             c->error_text[0] ? c->error_text : curl_easy_strerror(rc));
    return -1;
  }
  if (clen >= 0 && static_cast<size_t>(clen) != c->recv_len) {
    cvc_logm(func, c->log_level, "CVC00340",
             "Content-Length %lld does not match the actual data size %lld",
             static_cast<long long>(clen), static_cast<long long>(c->recv_len));
    return -1;
  }
  rc = curl_easy_getinfo(c->easy, CURLINFO_CONTENT_TYPE, &ctype);
  if (rc != CURLE_OK) {
    cvc_logm(func, c->log_level, "CVC00344",
             "Unable to get content type info: (%d) %s", static_cast<int>(rc),
             c->error_text[0] ? c->error_text : curl_easy_strerror(rc));
    return -1;
  }
  if (!c->have_accept) {
    if (ctype != nullptr) {
      std::snprintf(c->accept_type, sizeof c->accept_type, "%s", ctype);
    }
    return 0;
  }
  if (ctype != nullptr && strcasecmp(ctype, c->accept_type) != 0) {
    cvc_logm(func, c->log_level, "CVC00345",
             "Response Content-Type \"%s\" does not match Accept type \"%s\"",
             ctype, c->accept_type);
    return -1;
  }
  return 0;
fail:
  return -1;
}

}  // namespace

bool cvc_socket_init() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    cvc_logm("cvc_socket_init", CVC_LOG_ERROR, "CVC00348",
             "Failed to initialize cURL library (%d)", static_cast<int>(rc));
    return false;
  }
  if (g_share != nullptr) return true;
  g_share = curl_share_init();
  if (g_share == nullptr) {
    cvc_logm("cvc_socket_init", CVC_LOG_ERROR, "CVC00349",
             "Failed to initialize cURL share handle");
    curl_global_cleanup();
    return false;
  }
  struct {
    const char *name;
    CURLSHcode rc;
  } steps[3] = {
      {"CURLSHOPT_LOCKFUNC", curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock)},
      {"CURLSHOPT_UNLOCKFUNC", CURLSHE_OK},
      {"CURLSHOPT_SHARE", CURLSHE_OK},
  };
  if (steps[0].rc == CURLSHE_OK)
    steps[1].rc = curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  if (steps[0].rc == CURLSHE_OK && steps[1].rc == CURLSHE_OK)
    steps[2].rc = curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  for (auto &s : steps) {
    if (s.rc != CURLSHE_OK) {
      cvc_logm("cvc_socket_init", CVC_LOG_ERROR, "CVC00350",
               "Unable to set %s: (%d) %s", s.name, static_cast<int>(s.rc),
               curl_share_strerror(s.rc));
      curl_share_cleanup(g_share);
      g_share = nullptr;
      curl_global_cleanup();
      return false;
    }
  }
  return true;
}

cvc_connection *cvc_socket_connect() {
  cvc_config_t *cfg = cvc_config_get();
  if (cfg == nullptr) return nullptr;
  if (!cfg->use_http) {
    cvc_logm("cvc_socket_connect", CVC_LOG_ERROR, "CVC00341",
             "TCP sockets are not supported anymore");
    return nullptr;
  }
  static const char *const kHeaders[] = {
      "X-Proto-Version: 1.0", "Content-Type: application/x-cvc-proto"};
  cvc_socket_params p;
  p.host = cfg->controller_host.c_str();
  p.port = cfg->controller_port;
  p.url_path = cfg->controller_url_path.c_str();
  p.header_count = 2;
  p.headers = kHeaders;
  p.use_proxy = cfg->use_proxy;
  p.use_share = true;
  p.accept_type = "application/x-cvc-proto";
  // the TLS files are named by Windows paths: open them where they live here
  std::string ca = cvc_native_path(cfg->ca_cert_path);
  std::string cert = cvc_native_path(cfg->host_cert_path);
  std::string key = cvc_native_path(cfg->host_key_path);
  if (cfg->use_https) {
    p.https = true;
    p.client_cert = true;
    p.verify_server = cfg->verify_server;
    p.ca_file = ca.c_str();
    p.cert_file = cert.c_str();
    p.key_file = key.c_str();
    tmr_system_restrict_access(key.c_str());
  } else {
    p.follow_redirects = true;
  }
  bool subject = !cfg->use_https &&
                 (cfg->mode == CVC_MODE_AGENT || cfg->mode == CVC_MODE_REMOTE);
  bool role = cfg->mode == CVC_MODE_AGENT;
  return cvc_socket_connect_ex(&p, subject, role, cfg->debug_http);
}

cvc_connection *cvc_socket_connect_ex(const cvc_socket_params *params,
                                      bool subject_header, bool role_header,
                                      bool verbose) {
  const char *func = "cvc_socket_connect_ex";
  const char *scheme = params->https ? "https" : "http";
  char userinfo[kTextMax] = {};
  const char *proxy = "";
  long cto = params->connect_timeout_ms < 1 ? 120000 : params->connect_timeout_ms;
  long tto = params->total_timeout_ms < 1 ? 120000 : params->total_timeout_ms;

  auto *c = static_cast<cvc_connection *>(std::calloc(1, sizeof(cvc_connection)));
  if (c == nullptr) tmr_system_out_of_memory("calloc()");
  new (c) cvc_connection();
  c->log_level = params->quiet ? CVC_LOG_TRACE : CVC_LOG_ERROR;
  c->empty_404 = params->empty_404;
  c->easy = curl_easy_init();
  if (c->easy == nullptr) {
    cvc_logm(func, c->log_level, "CVC00300",
             "Unable to do curl_easy_init");
    goto fail;
  }
  SETOPT(c, func, CURLOPT_ERRORBUFFER, c->error_text);
  if (params->use_share) {
    cvc_lock();
    CURLcode rc = curl_easy_setopt(c->easy, CURLOPT_SHARE, g_share);
    cvc_unlock();
    if (rc != CURLE_OK) {
      cvc_logm(func, c->log_level, "CVC00302",
               "Unable to set %s: (%d) %s", "CURLOPT_SHARE",
               static_cast<int>(rc), curl_easy_strerror(rc));
      goto fail;
    }
  }
  c->recv = static_cast<uint8_t *>(std::malloc(kRecvInitial));
  if (c->recv == nullptr) tmr_system_out_of_memory("malloc()");
  c->recv_cap = kRecvInitial;

  {
    // The base URL and the default path hold at most 255 characters; a
    // longer one would address another resource, so it is refused.
    int n = 0;
    if (params->user != nullptr && params->password != nullptr)
      n = std::snprintf(userinfo, sizeof userinfo, "%s:%s@", params->user,
                        params->password);
    else if (params->user != nullptr)
      n = std::snprintf(userinfo, sizeof userinfo, "%s@", params->user);
    bool fits = n >= 0 && static_cast<size_t>(n) < sizeof userinfo;
    if (params->port != 0)
      n = std::snprintf(c->base_url, sizeof c->base_url, "%s://%s%s:%hu", scheme,
                        userinfo, params->host ? params->host : "", params->port);
    else
      n = std::snprintf(c->base_url, sizeof c->base_url, "%s://%s%s", scheme,
                        userinfo, params->host ? params->host : "");
    fits = fits && n >= 0 && static_cast<size_t>(n) < sizeof c->base_url;
    n = std::snprintf(c->default_path, sizeof c->default_path, "%s",
                      params->url_path ? params->url_path : "");
    fits = fits && n >= 0 && static_cast<size_t>(n) < sizeof c->default_path;
    if (!fits) {
      cvc_logm(func, c->log_level, "CVC00302",
               "Unable to set %s: (%d) %s", "CURLOPT_URL",
               static_cast<int>(CURLE_URL_MALFORMAT), "URL too long");
      goto fail;
    }
  }
  for (int i = 0; i < params->header_count; i++) {
    curl_slist *n = curl_slist_append(c->headers, params->headers[i]);
    if (n == nullptr) {
      cvc_logm(func, c->log_level, "CVC00305",
               "Unable to create curl header, index %d", i);
      goto fail;
    }
    c->headers = n;
  }
  if (params->accept_type != nullptr) {
    c->have_accept = true;
    std::snprintf(c->accept_type, sizeof c->accept_type, "%s",
                  params->accept_type);
    char line[128];
    std::snprintf(line, sizeof line, "Accept: %s", c->accept_type);
    curl_slist *n = curl_slist_append(c->headers, line);
    if (n == nullptr) {
      cvc_logm(func, c->log_level, "CVC00347",
               "Unable to create Accept header");
      goto fail;
    }
    c->headers = n;
  }
  {
    curl_slist *n = curl_slist_append(c->headers, "Expect:");
    if (n == nullptr) {
      cvc_logm(func, c->log_level, "CVC00346",
               "Unable to create Expect header");
      goto fail;
    }
    c->headers = n;
  }
  SETOPT(c, func, CURLOPT_HTTPHEADER, c->headers);

  c->subject_header = subject_header;
  c->role_header = role_header;
  c->deflate_header = false;
  if (!update_identity_headers(c, false)) goto fail;

  SETOPT(c, func, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SETOPT(c, func, CURLOPT_TCP_NODELAY, 1L);
  if (params->use_proxy) {
    const char *p = tmr_socket_get_host_proxy(params->host, params->https);
    if (p != nullptr) {
      cvc_logm(func, CVC_LOG_TRACE, "CVC00343",
               "Using imported Windows proxy: %s", p);
      proxy = p;
    }
  }
  // An empty proxy means a direct connection, whatever the environment says.
  SETOPT(c, func, CURLOPT_PROXY, proxy);
  SETOPT(c, func, CURLOPT_FOLLOWLOCATION, params->follow_redirects ? 1L : 0L);
  if (params->https) {
    if (params->verify_server) {
      SETOPT(c, func, CURLOPT_CAINFO, params->ca_file ? params->ca_file : "");
      // Only the configured CA file vouches for the server: not the
      // system's trust folder that libcurl would consult besides it.
      SETOPT(c, func, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
    SETOPT(c, func, CURLOPT_SSL_VERIFYPEER, params->verify_server ? 1L : 0L);
    // A verified server must also be the host we asked for.
    SETOPT(c, func, CURLOPT_SSL_VERIFYHOST, params->verify_server ? 2L : 0L);
    if (params->client_cert) {
      SETOPT(c, func, CURLOPT_SSLCERT, params->cert_file ? params->cert_file : "");
      SETOPT(c, func, CURLOPT_SSLCERTTYPE, "PEM");
      SETOPT(c, func, CURLOPT_SSLKEY, params->key_file ? params->key_file : "");
      SETOPT(c, func, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
  if (verbose) {
    SETOPT(c, func, CURLOPT_DEBUGFUNCTION, debug_cb);
    SETOPT(c, func, CURLOPT_VERBOSE, 1L);
  }
  SETOPT(c, func, CURLOPT_CONNECTTIMEOUT_MS, cto);
  SETOPT(c, func, CURLOPT_TIMEOUT_MS, tto);
  SETOPT(c, func, CURLOPT_NOPROGRESS, 1L);
  SETOPT(c, func, CURLOPT_NOSIGNAL, 1L);
  return c;
fail:
  cvc_socket_close(c);
  return nullptr;
}

int cvc_socket_send_header(int64_t packet_len, cvc_connection *c,
                           bool compressed) {
  const char *func = "cvc_socket_send_header";
  if (packet_len < 0) {
    cvc_logm(func, c->log_level, "CVC00326",
             "Invalid data sizes (header_len %d, packet_len %d)", 0,
             static_cast<int>(packet_len));
    return -1;
  }
  clear_transfer_state(c);
  SETOPT(c, func, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(packet_len));
  if (!update_identity_headers(c, compressed)) return -1;
  return 0;
fail:
  return -1;
}

int cvc_socket_send_data(int64_t len, cvc_connection *c, const void *data) {
  if (len < 0) {
    cvc_logm("cvc_socket_send_data", c->log_level, "CVC00327",
             "Invalid data size (%d)", static_cast<int>(len));
    return -1;
  }
  c->single = cvc_send_piece{data, static_cast<size_t>(len)};
  return cvc_socket_send_pieces(&c->single, 1, c);
}

int cvc_socket_send_pieces(const cvc_send_piece *pieces, size_t count, cvc_connection *c) {
  c->pieces = pieces;
  c->piece_count = count;
  c->piece_index = 0;
  c->piece_pos = 0;
  return cvc_socket_send_request(c, true, nullptr);
}

int cvc_socket_request_data(cvc_connection *c, const char *path) {
  const char *func = "cvc_socket_request_data";
  clear_transfer_state(c);
  SETOPT(c, func, CURLOPT_POSTFIELDSIZE, 0L);
  return cvc_socket_send_request(c, false, path);
fail:
  return -1;
}

int64_t cvc_socket_recv_data(int64_t len, cvc_connection *c, void *dest) {
  if (len < 0) {
    cvc_logm("cvc_socket_recv_data", c->log_level, "CVC00328",
             "Invalid data size (%d)", static_cast<int>(len));
    return -1;
  }
  size_t left = c->recv_len - c->recv_pos;
  size_t n = static_cast<size_t>(len) < left ? static_cast<size_t>(len) : left;
  if (n > 0) std::memcpy(dest, c->recv + c->recv_pos, n);
  c->recv_pos += n;
  return static_cast<int64_t>(n);
}

int64_t cvc_socket_received_length(const cvc_connection *c) {
  return static_cast<int64_t>(c->recv_len);
}

bool cvc_socket_proxy_seen(const cvc_connection *c) { return c->proxy_seen; }

const char *cvc_socket_base_url(const cvc_connection *c) { return c->base_url; }

const char *cvc_socket_content_type(const cvc_connection *c) {
  return c->accept_type;
}

void cvc_socket_close(cvc_connection *c) {
  if (c == nullptr) return;
  if (c->easy != nullptr) curl_easy_cleanup(c->easy);
  if (c->headers != nullptr) curl_slist_free_all(c->headers);
  if (c->recv != nullptr) {
    // the answer may hold credentials (provisioning): wipe it
    volatile uint8_t *p = c->recv;
    for (size_t i = 0; i < c->recv_cap; i++) p[i] = 0;
    std::free(c->recv);
  }
  c->~cvc_connection();
  std::free(c);
}
