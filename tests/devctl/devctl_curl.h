// A minimal libcurl client for the controller's own tests: POSTs one body
// and reports what came back, as the agent's transport would see it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace devctl_test {

struct client_tls {
  std::string ca_file;    // verify the server against this CA (and its name)
  std::string cert_file;  // client certificate, when set
  std::string key_file;
};

struct reply {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::string content_type;  // empty when the answer had none
  bool has_content_type = false;
  curl_off_t content_length = -1;  // from the header, -1 when unknown
  std::string body;
};

class client {
 public:
  client() {
    static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)once;
    h_ = curl_easy_init();
  }
  ~client() {
    if (h_) curl_easy_cleanup(h_);
  }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  void set_tls(const client_tls &t) { tls_ = t; }

  // POST with the agent's headers plus `extra`; the same client reuses its
  // connection like the agent does.
  reply post(const std::string &url, const std::string &body,
             const std::vector<std::string> &extra = {}) {
    reply r;
    curl_slist *hl = nullptr;
    hl = curl_slist_append(hl, "Content-Type: application/x-cvc-proto");
    hl = curl_slist_append(hl, "X-Proto-Version: 1.0");
    hl = curl_slist_append(hl, "Accept: application/x-cvc-proto");
    hl = curl_slist_append(hl, "Expect:");
    for (const std::string &e : extra) hl = curl_slist_append(hl, e.c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &client::on_write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    if (!tls_.ca_file.empty()) {
      curl_easy_setopt(h_, CURLOPT_CAINFO, tls_.ca_file.c_str());
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (!tls_.cert_file.empty()) {
      curl_easy_setopt(h_, CURLOPT_SSLCERT, tls_.cert_file.c_str());
      curl_easy_setopt(h_, CURLOPT_SSLKEY, tls_.key_file.c_str());
    }
    r.code = curl_easy_perform(h_);
    r.error = errbuf;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    char *ct = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) {
      r.has_content_type = true;
      r.content_type = ct;
    }
    curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.content_length);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(hl);
    return r;
  }

 private:
  static size_t on_write(char *p, size_t size, size_t n, void *ud) {
    static_cast<std::string *>(ud)->append(p, size * n);
    return size * n;
  }
  CURL *h_ = nullptr;
  client_tls tls_;
};

}  // namespace devctl_test
