// The cloud metadata service (Amazon EC2 and the Cloudstack service that
// speaks the same protocol): one plain-HTTP connection, one GET per item,
// every answer checked before use.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cvc_host_internal.h"
#include "cvc_log.h"
#include "cvc_socket.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace {

const char kFunc[] = "fetch_ec2_api_metadata";

// Items are read into a buffer of this size; an answer that fills it is
// refused rather than truncated.
constexpr int kItemMax = 1024;

// GETs one item into text (up to kItemMax bytes) and checks the answer:
// the request succeeded, it is smaller than the buffer, and it did not
// come through a proxy. Each failed check is logged here.
bool ec2_meta_check_result(cvc_connection *conn, const char *path, const char *item,
                           std::string *text) {
  text->clear();
  if (cvc_socket_request_data(conn, path) != 0) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00700",
             "Could not extract EC2 API metadata item %s", item);
    return false;
  }
  char buf[kItemMax];
  int64_t n = cvc_socket_recv_data(kItemMax, conn, buf);
  if (n < 0) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00700",
             "Could not extract EC2 API metadata item %s", item);
    return false;
  }
  if (n >= kItemMax) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00711", "Size %d of metadata item %s exceeds %d",
             static_cast<int>(n), item, kItemMax);
    return false;
  }
  if (cvc_socket_proxy_seen(conn)) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00712",
             "HTTP proxy detected while fetching metadata item %s", item);
    return false;
  }
  // the text ends at the first NUL, as a C string would
  text->assign(buf, static_cast<size_t>(n));
  text->resize(std::strlen(text->c_str()));
  return true;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find_first_of("\r\n")); }

// A host name item: stored unless empty or an IP address; false when it
// is missing.
bool hostname_item(const std::string &text, const char *key, cvc_dict::dict *dict) {
  std::string line = first_line(text);
  sockaddr_storage slot;
  if (line.empty() || cvc_host_ip_aton(&slot, line.c_str())) return false;
  cvc_host_dict_add_string(dict, key, line);
  return true;
}

void string_item(const std::string &value, const char *key, cvc_dict::dict *dict) {
  if (!value.empty()) cvc_host_dict_add_string(dict, key, value);
}

// The whole answer as one address, classified into the lists.
void address_item(const std::string &text, cvc_host_addr_lists *lists) {
  sockaddr_storage slot;
  if (text.empty() || !cvc_host_ip_aton(&slot, text.c_str())) return;
  cvc_host_classify_address(reinterpret_cast<const sockaddr *>(&slot), lists);
}

// Everything the service tells, in the dictionary's order; false as soon
// as an item fails.
bool fetch_items(cvc_connection *conn, cvc_dict::dict *dict, cvc_host_addr_lists *lists,
                 bool *public_missing, bool *local_missing) {
  std::string t;
  if (!ec2_meta_check_result(conn, "/latest/meta-data/public-hostname", "public_hostname", &t))
    return false;
  *public_missing = !hostname_item(t, "public_hostname", dict);
  if (!ec2_meta_check_result(conn, "/latest/meta-data/local-hostname", "local_hostname", &t))
    return false;
  *local_missing = !hostname_item(t, "local_hostname", dict);

  static const struct {
    const char *path;
    const char *item;
  } kSimple[] = {
      {"/latest/meta-data/instance-id", "ec2_instance_id"},
      {"/latest/meta-data/instance-type", "ec2_instance_type"},
      {"/latest/meta-data/ami-id", "ec2_ami_id"},
  };
  for (const auto &s : kSimple) {
    if (!ec2_meta_check_result(conn, s.path, s.item, &t)) return false;
    string_item(first_line(t), s.item, dict);
  }

  if (!ec2_meta_check_result(conn, "/latest/meta-data/placement/availability-zone",
                             "ec2_availability_zone", &t))
    return false;
  if (first_line(t).empty() &&
      !ec2_meta_check_result(conn, "/latest/meta-data/availability-zone",
                             "ec2_availability_zone", &t))
    return false;
  string_item(first_line(t), "ec2_availability_zone", dict);

  if (!ec2_meta_check_result(conn, "/latest/dynamic/instance-identity/document", "ec2_dynamic",
                             &t))
    return false;
  std::string value;
  if (get_json_value(t.c_str(), "\"region\"", &value)) string_item(value, "ec2_region", dict);
  if (get_json_value(t.c_str(), "\"accountId\"", &value))
    string_item(value, "ec2_account_id", dict);

  if (!ec2_meta_check_result(conn, "/latest/meta-data/service-offering", "service_offering", &t))
    return false;
  string_item(first_line(t), "service_offering", dict);
  if (!ec2_meta_check_result(conn, "/latest/meta-data/cloud-identifier", "cloud_id", &t))
    return false;
  string_item(first_line(t), "cloud_id", dict);

  if (!ec2_meta_check_result(conn, "/latest/meta-data/public-ipv4", "public_ipv4", &t))
    return false;
  address_item(t, lists);
  if (!ec2_meta_check_result(conn, "/latest/meta-data/local-ipv4", "local_ipv4", &t)) return false;
  address_item(t, lists);

  std::string macs;
  if (!ec2_meta_check_result(conn, "/latest/meta-data/network/interfaces/macs/", "interfaces/macs",
                             &macs))
    return false;
  size_t at = 0;
  while (at < macs.size()) {
    size_t end = macs.find_first_of("\r\n", at);
    if (end == std::string::npos) end = macs.size();
    std::string mac = macs.substr(at, end - at);
    at = end + 1;
    if (!mac.empty() && mac.back() == '/') mac.pop_back();
    if (mac.empty()) continue;
    std::string path = "/latest/meta-data/network/interfaces/macs/" + mac + "/public-ipv4s";
    if (!ec2_meta_check_result(conn, path.c_str(), "public_ipv4s", &t)) return false;
    address_item(t, lists);
    path = "/latest/meta-data/network/interfaces/macs/" + mac + "/local-ipv4s";
    if (!ec2_meta_check_result(conn, path.c_str(), "local_ipv4s", &t)) return false;
    address_item(t, lists);
  }
  return true;
}

}  // namespace

bool get_json_value(const char *document, const char *quoted_key, std::string *value) {
  value->clear();
  const char *key = std::strstr(document, quoted_key);
  const char *open = key != nullptr ? std::strchr(key + std::strlen(quoted_key), '"') : nullptr;
  const char *close = open != nullptr ? std::strchr(open + 1, '"') : nullptr;
  if (close != nullptr) {
    // the gap between the key and the value's opening quote
    const char *gap = key + std::strlen(quoted_key);
    int pieces = 0;
    size_t run = 0;
    for (const char *p = gap; p <= open; p++) {
      bool cut = p == open || *p == '{' || *p == ',' || *p == '}';
      if (!cut) {
        run++;
        continue;
      }
      if (run > 0) pieces++;
      run = 0;
    }
    if (pieces == 1) {
      value->assign(open + 1, close);
      return true;
    }
  }
  cvc_logm("get_json_value", CVC_LOG_ERROR, "CVC00724",
           "Could not extract %s from EC2 dynamic metadata", quoted_key);
  return false;
}

bool fetch_ec2_api_metadata(const char *server, cvc_dict::dict *dict) {
  const cvc_host_metadata_servers &s = cvc_host_get_metadata_servers();
  cvc_socket_params p;
  p.host = server;
  p.port = s.port;
  p.accept_type = "text/plain";
  p.empty_404 = true;
  p.connect_timeout_ms = s.fetch_timeout_ms;
  p.total_timeout_ms = s.fetch_timeout_ms;
  cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
  if (conn == nullptr) {
    cvc_logm(kFunc, CVC_LOG_ERROR, "CVC00701", "Could not extract EC2 API metadata");
    return false;
  }
  // Items go to a dictionary of their own first, so that a failed fetch
  // leaves the caller's untouched (the next server starts clean).
  cvc_dict::dict items;
  cvc_host_addr_lists lists;
  bool public_missing = true, local_missing = true;
  bool ok = fetch_items(conn, &items, &lists, &public_missing, &local_missing);
  cvc_socket_close(conn);
  if (!ok) return false;

  uint32_t count = 0;
  sockaddr_storage *addrs = nullptr;
  int err = tmr_system_get_local_addrs(&count, &addrs);
  if (err != 0) {
    cvc_log(static_cast<uint32_t>(err), true, kFunc, CVC_LOG_ERROR, "CVC00702",
            "Could not extract local metadata");
    std::free(addrs);
    return false;
  }
  for (uint32_t i = 0; i < count; i++)
    cvc_host_classify_address(reinterpret_cast<const sockaddr *>(&addrs[i]), &lists);
  std::free(addrs);
  cvc_host_add_addresses(&lists, &items, public_missing, local_missing);
  for (const cvc_dict::elem &e : items.elem()) dict->add_elem()->CopyFrom(e);
  cvc_logm(kFunc, CVC_LOG_TRACE, "CVC00703", "EC2 API metadata extracted successfully");
  return true;
}
