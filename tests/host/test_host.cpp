// Host metadata: environment detection, the cloud metadata service (served
// by a real HTTP server on loopback), the standalone path, addresses and
// names, and the cache with its checksum.
//
// Reverse resolution asks the system resolver. So that no test sends a
// query anywhere but to loopback, main() moves the process into a private
// mount namespace whose /etc/hosts holds the test's names and whose
// /etc/resolv.conf names only 127.0.0.1. Where that is not allowed (no
// CAP_SYS_ADMIN), the tests that resolve addresses are skipped.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvc_config.h"
#include "cvc_host.h"
#include "cvc_host_internal.h"
#include "cvc_log.h"
#include "log_records.h"
#include "cvc_main.h"
#include "cvc_socket.h"
#include "devctl_controller.h"
#include "tmr_host_facts.h"
#include "tmr_system.h"

namespace {

using devctl::answer;
using namespace std::chrono_literals;

bool g_isolated_resolver = false;
std::string g_dir;

// The names the test resolver knows (and nothing else: queries go to
// 127.0.0.1, where no name server listens).
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "198.51.100.7 web.example.com\n"
    "198.51.100.8 box.local\n"
    "198.51.100.9 Mixed.Example.NET\n"
    "2001:db8::5 v6.example.org\n";

bool isolate_resolver() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string hosts = g_dir + "/hosts", resolv = g_dir + "/resolv.conf";
  std::ofstream(hosts) << kHosts;
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  return mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
         mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

#define REQUIRE_ISOLATED_RESOLVER()                                                  \
  do {                                                                               \
    if (!g_isolated_resolver) GTEST_SKIP() << "needs a private mount namespace";    \
  } while (0)

using cvtest::has_log;
using cvtest::take_logs;

std::string join(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

// A cloud metadata service: a real HTTP server answering from a table of
// paths (anything else: 404), optionally after a pause.
struct meta_server {
  devctl::controller http;
  std::mutex mu;
  std::map<std::string, answer> items;
  std::map<std::string, std::chrono::milliseconds> delays;

  bool start(const std::string &address, uint16_t port) {
    devctl::options o;
    o.address = address;
    o.port = port;
    std::string err;
    if (!http.start(o, &err)) return false;
    http.set_handler([this](const devctl::received &r) {
      std::optional<answer> a;
      std::chrono::milliseconds pause{0};
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = items.find(r.path);
        if (it != items.end()) a = it->second;
        auto d = delays.find(r.path);
        if (d != delays.end()) pause = d->second;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      return a ? *a : answer::not_found();
    });
    return true;
  }
  void set(const std::string &path, const std::string &text) {
    std::lock_guard<std::mutex> lock(mu);
    items[path] = answer::with_content_type(text, "text/plain");
  }
  void set_answer(const std::string &path, answer a) {
    std::lock_guard<std::mutex> lock(mu);
    items[path] = std::move(a);
  }
  void remove(const std::string &path) {
    std::lock_guard<std::mutex> lock(mu);
    items.erase(path);
  }
  void delay(const std::string &path, std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    delays[path] = d;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto &r : http.history()) out.push_back(r.path);
    return out;
  }
};

const char kMd[] = "/latest/meta-data/";
const char kDocument[] =
    "{\n  \"devpayProductCodes\" : null,\n  \"availabilityZone\" : \"us-east-1a\",\n"
    "  \"privateIp\" : \"10.0.0.5\",\n  \"accountId\" : \"123456789012\",\n"
    "  \"region\" : \"us-east-1\"\n}";

// A complete EC2 instance.
void serve_instance(meta_server &s) {
  s.set(kMd, "ami-id\nhostname\ninstance-id\n");
  s.set("/latest/meta-data/public-hostname", "ec2-54-1-1-1.compute-1.amazonaws.com");
  s.set("/latest/meta-data/local-hostname", "ip-10-0-0-5.ec2.internal\n");
  s.set("/latest/meta-data/instance-id", "i-0abc123");
  s.set("/latest/meta-data/instance-type", "m1.small");
  s.set("/latest/meta-data/ami-id", "ami-12345678");
  s.set("/latest/meta-data/placement/availability-zone", "us-east-1a");
  s.set("/latest/dynamic/instance-identity/document", kDocument);
  s.set("/latest/meta-data/service-offering", "Small Instance");
  s.set("/latest/meta-data/cloud-identifier", "cloud-7");
  s.set("/latest/meta-data/public-ipv4", "54.1.1.1");
  s.set("/latest/meta-data/local-ipv4", "10.0.0.5");
  s.set("/latest/meta-data/network/interfaces/macs/", "0e:aa:00:00:00:01/\n\n0e:aa:00:00:00:02/");
  s.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/public-ipv4s", "54.2.2.2");
  s.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/local-ipv4s", "10.0.0.5");
  s.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:02/local-ipv4s", "172.31.5.6");
}

// --- reading the record ------------------------------------------------------

std::vector<std::string> keys(const cvc_dict::dict &d) {
  std::vector<std::string> out;
  for (const auto &e : d.elem()) out.push_back(e.key());
  return out;
}

const cvc_dict::value *find(const cvc_dict::dict &d, const std::string &key) {
  for (const auto &e : d.elem())
    if (e.key() == key) return &e.value();
  return nullptr;
}

std::string str(const cvc_dict::dict &d, const std::string &key) {
  const cvc_dict::value *v = find(d, key);
  return v != nullptr && v->has_str() ? v->str() : "<none>";
}

std::vector<std::string> list(const cvc_dict::dict &d, const std::string &key) {
  std::vector<std::string> out;
  const cvc_dict::value *v = find(d, key);
  if (v != nullptr)
    for (const auto &e : v->list().elem()) out.push_back(e.str());
  return out;
}

bool contains(const std::vector<std::string> &v, const std::string &x) {
  for (const auto &e : v)
    if (e == x) return true;
  return false;
}

// Every list is sorted byte-wise and holds each address once.
void expect_sorted_unique(const cvc_dict::dict &d) {
  for (const char *k : {"public_ipv4", "public_ipv6", "local_ipv4", "local_ipv6"}) {
    std::vector<std::string> l = list(d, k);
    for (size_t i = 1; i < l.size(); i++) EXPECT_LT(l[i - 1], l[i]) << k;
  }
}

// --- fixture -----------------------------------------------------------------

const cvc_context kContext = {
    "ffc", "Test collector", "1.0", "log", CVC_MODE_AGENT, "gathernet",
    nullptr, nullptr, nullptr, nullptr, nullptr};

struct host_test : ::testing::Test {
  meta_server ec2;
  cvc_config_t *cfg = nullptr;

  void SetUp() override {
    std::string base = g_dir + "/base";
    std::filesystem::create_directories(base);
    std::vector<std::string> args = {"cv-ffc", "--no-https", "--root-dir", base, "-s"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    cfg = cvc_config_init(static_cast<int>(argv.size()), argv.data(), &kContext);
    ASSERT_NE(cfg, nullptr);
    cvc_log_config *lc = cvc_log_get_config();
    lc->mode = CVC_LOG_MODE_EMBED;
    lc->level = CVC_LOG_DEBUG;
    lc->echo = false;
    cvc_log_apply_config();

    ASSERT_TRUE(ec2.start("127.0.0.1", 0));
    servers(ec2.http.port(), {});
    cvc_host_forget_type();
    cvc_host_clear_cloudstack_cache();
    cvc_host_metadata_mark_stale();
    take_logs();
  }

  // Metadata servers on loopback only: EC2 at 127.0.0.1, Cloudstack
  // candidates as given, all on one port; short time-outs.
  static void servers(uint16_t port, std::vector<std::string> dhcp) {
    cvc_host_metadata_servers s;
    s.ec2_server = "127.0.0.1";
    s.port = port;
    s.dhcp_from_adapters = false;
    s.dhcp_servers = std::move(dhcp);
    s.probe_connect_timeout_ms = 2000;
    s.probe_total_timeout_ms = 1500;
    s.fetch_timeout_ms = 1500;
    cvc_host_set_metadata_servers(s);
  }

  void registered(bool role) {
    cfg->host_uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    cfg->role_instance_uuid = role ? "8C5A1B6E-0000-4000-8000-00000000AB12" : "";
  }

  // Gathers as the session loop would and returns a copy (null: none).
  std::optional<host_metadata::metadata> gather() {
    cvc_host_metadata_mark_stale();
    const host_metadata::metadata *md = cvc_host_get_metadata();
    if (md == nullptr) return std::nullopt;
    return *md;
  }
};

// --- the cloud metadata service ----------------------------------------------

TEST_F(host_test, Ec2RecordHoldsEveryItemInOrder) {
  serve_instance(ec2);
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  registered(true);
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  auto md = gather();
  ASSERT_TRUE(md) << join(take_logs());
  const cvc_dict::dict &d = md->data();

  std::vector<std::string> expected = {"version", "os_type", "os_details", "host_type", "is_role",
                                       "public_hostname", "local_hostname", "ec2_instance_id",
                                       "ec2_instance_type", "ec2_ami_id", "ec2_availability_zone",
                                       "ec2_region", "ec2_account_id", "service_offering",
                                       "cloud_id", "public_ipv4"};
  std::vector<std::string> got = keys(d);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
  // then only address lists: the host's own addresses may add IPv6 ones
  for (size_t i = expected.size(); i < got.size(); i++)
    EXPECT_TRUE(got[i] == "public_ipv6" || got[i] == "local_ipv4" || got[i] == "local_ipv6")
        << got[i];

  EXPECT_EQ(str(d, "version"), "1");
  EXPECT_EQ(str(d, "os_type"), "windows");
  EXPECT_EQ(str(d, "os_details"), tmr_system_get_os_version_info());
  EXPECT_EQ(str(d, "host_type"), "amazon_ec2");
  EXPECT_TRUE(find(d, "is_role")->b());
  EXPECT_EQ(str(d, "public_hostname"), "ec2-54-1-1-1.compute-1.amazonaws.com");
  EXPECT_EQ(str(d, "local_hostname"), "ip-10-0-0-5.ec2.internal");
  EXPECT_EQ(str(d, "ec2_instance_id"), "i-0abc123");
  EXPECT_EQ(str(d, "ec2_instance_type"), "m1.small");
  EXPECT_EQ(str(d, "ec2_ami_id"), "ami-12345678");
  EXPECT_EQ(str(d, "ec2_availability_zone"), "us-east-1a");
  EXPECT_EQ(str(d, "ec2_region"), "us-east-1");
  EXPECT_EQ(str(d, "ec2_account_id"), "123456789012");
  EXPECT_EQ(str(d, "service_offering"), "Small Instance");
  EXPECT_EQ(str(d, "cloud_id"), "cloud-7");
  std::vector<std::string> pub = list(d, "public_ipv4"), loc = list(d, "local_ipv4");
  EXPECT_TRUE(contains(pub, "54.1.1.1") && contains(pub, "54.2.2.2"));
  EXPECT_TRUE(contains(loc, "10.0.0.5") && contains(loc, "172.31.5.6"));
  expect_sorted_unique(d);

  EXPECT_EQ(md->host_uuid(), cfg->host_uuid);
  EXPECT_GE(md->timestamp(), before);
  EXPECT_LE(md->timestamp(), static_cast<uint64_t>(std::time(nullptr)));

  // one connection, the items in order, each MAC's two items
  std::vector<std::string> want_paths = {
      "/latest/meta-data/public-hostname",
      "/latest/meta-data/local-hostname",
      "/latest/meta-data/instance-id",
      "/latest/meta-data/instance-type",
      "/latest/meta-data/ami-id",
      "/latest/meta-data/placement/availability-zone",
      "/latest/dynamic/instance-identity/document",
      "/latest/meta-data/service-offering",
      "/latest/meta-data/cloud-identifier",
      "/latest/meta-data/public-ipv4",
      "/latest/meta-data/local-ipv4",
      "/latest/meta-data/network/interfaces/macs/",
      "/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/public-ipv4s",
      "/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/local-ipv4s",
      "/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:02/public-ipv4s",
      "/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:02/local-ipv4s",
  };
  EXPECT_EQ(ec2.paths(), want_paths);
  EXPECT_EQ(ec2.http.connections(), 1u);
  for (const auto &r : ec2.http.history()) {
    ASSERT_NE(r.header("Accept"), nullptr);
    EXPECT_EQ(*r.header("Accept"), "text/plain");
  }
  EXPECT_TRUE(has_log(take_logs(), "CVC00703T", "EC2 API metadata extracted successfully"));
}

TEST_F(host_test, ChecksumCoversHostIdAndDataOnly) {
  serve_instance(ec2);
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  registered(false);
  auto first = gather();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->data_checksum().size(), 20u);
  EXPECT_FALSE(find(first->data(), "is_role")->b());

  host_metadata::metadata bare;
  bare.set_host_uuid(first->host_uuid());
  *bare.mutable_data() = first->data();
  std::string bytes;
  bare.SerializePartialToString(&bytes);
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
  EXPECT_EQ(first->data_checksum(), std::string(reinterpret_cast<char *>(digest), 20));

  // the same facts later give the same checksum, another fact another one
  auto again = gather();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data_checksum(), first->data_checksum());
  ec2.set("/latest/meta-data/instance-type", "m1.large");
  auto changed = gather();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->data_checksum(), first->data_checksum());
  // so does another registration
  cfg->host_uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3302";
  ec2.set("/latest/meta-data/instance-type", "m1.small");
  auto other_host = gather();
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->data().SerializeAsString(), first->data().SerializeAsString());
  EXPECT_NE(other_host->data_checksum(), first->data_checksum());
}

TEST_F(host_test, AvailabilityZoneFallsBackToTheOlderPath) {
  serve_instance(ec2);
  ec2.remove("/latest/meta-data/placement/availability-zone");
  ec2.set("/latest/meta-data/availability-zone", "eu-west-1b\n");
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  auto md = gather();
  ASSERT_TRUE(md);
  EXPECT_EQ(str(md->data(), "ec2_availability_zone"), "eu-west-1b");
  EXPECT_TRUE(contains(ec2.paths(), "/latest/meta-data/availability-zone"));
}

TEST_F(host_test, BadAnswersAreRefusedOrIgnored) {
  const std::string id = "/latest/meta-data/instance-id";
  struct bad {
    const char *what;
    std::string path;
    std::optional<answer> ans;         // none: the path is not served (404)
    std::chrono::milliseconds delay;   // before answering
    bool fetch_ok;
    const char *log_id;                // expected log line (id and level), or ""
    const char *log_text;
  } cases[] = {
      {"item of 1024 bytes", id, answer::with_content_type(std::string(1024, 'i'), "text/plain"),
       0ms, false, "CVC00711E", "Size 1024 of metadata item ec2_instance_id exceeds 1024"},
      {"item of 1023 bytes", id, answer::with_content_type(std::string(1023, 'i'), "text/plain"),
       0ms, true, "", ""},
      {"answered through a proxy", id,
       [] {
         answer a = answer::with_content_type("i-0abc123", "text/plain");
         a.extra_headers.push_back({"Via", "1.1 cache.example"});
         return a;
       }(),
       0ms, false, "CVC00712E", "HTTP proxy detected while fetching metadata item ec2_instance_id"},
      {"server error", id, answer::with_status(500, "", "text/plain"), 0ms, false, "CVC00700E",
       "Could not extract EC2 API metadata item ec2_instance_id"},
      {"another content type", "/latest/meta-data/ami-id",
       answer::with_content_type("<html/>", "text/html"), 0ms, false, "CVC00700E",
       "Could not extract EC2 API metadata item ec2_ami_id"},
      {"slower than the time-out", "/latest/meta-data/local-ipv4",
       answer::with_content_type("10.0.0.5", "text/plain"), 3000ms, false, "CVC00700E",
       "Could not extract EC2 API metadata item local_ipv4"},
      {"MAC list too large", "/latest/meta-data/network/interfaces/macs/",
       answer::with_content_type(std::string(1100, 'm'), "text/plain"), 0ms, false, "CVC00711E",
       "Size 1024 of metadata item interfaces/macs exceeds 1024"},
      {"document without region", "/latest/dynamic/instance-identity/document",
       answer::with_content_type("{\"accountId\" : \"1\"}", "text/plain"), 0ms, true,
       "CVC00724E", "Could not extract \"region\" from EC2 dynamic metadata"},
      {"no document", "/latest/dynamic/instance-identity/document", std::nullopt, 0ms, true,
       "CVC00724E", "Could not extract \"accountId\" from EC2 dynamic metadata"},
  };
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  serve_instance(ec2);
  auto good = gather();
  ASSERT_TRUE(good);
  std::string last_good = good->data_checksum();
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    serve_instance(ec2);
    ec2.delay(c.path, c.delay);
    if (c.ans)
      ec2.set_answer(c.path, *c.ans);
    else
      ec2.remove(c.path);
    take_logs();
    cvc_host_metadata_mark_stale();
    EXPECT_EQ(cvc_host_fetch_metadata(), c.fetch_ok);
    auto logs = take_logs();
    if (*c.log_id != '\0') {
      EXPECT_TRUE(has_log(logs, c.log_id, c.log_text)) << join(logs);
    }
    const host_metadata::metadata *md = cvc_host_get_metadata();
    ASSERT_NE(md, nullptr);
    // a failed gathering leaves the previous record in place
    if (c.fetch_ok)
      EXPECT_NE(md->data_checksum(), last_good);
    else
      EXPECT_EQ(md->data_checksum(), last_good);
    last_good = md->data_checksum();
    ec2.delay(c.path, 0ms);
  }
}

TEST_F(host_test, ValuesAreFirstLinesAndAddressesWholeAnswers) {
  REQUIRE_ISOLATED_RESOLVER();
  serve_instance(ec2);
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  ec2.set("/latest/meta-data/instance-type", "m1.small\r\nextra line");
  ec2.set("/latest/meta-data/instance-id", "");
  ec2.set("/latest/meta-data/ami-id", "\nami-on-second-line");
  // a public host name given as an address: the name comes from reverse
  // resolution of a public address instead
  ec2.set("/latest/meta-data/public-hostname", "54.1.1.1");
  ec2.set("/latest/meta-data/public-ipv4", "198.51.100.7");
  // not exactly one address: nothing is added
  ec2.set("/latest/meta-data/local-ipv4", "10.0.0.5\n10.0.0.6");
  ec2.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/public-ipv4s",
          "not-an-address");
  ec2.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/local-ipv4s",
          "10.0.0.300");
  // loopback and multicast addresses are dropped
  ec2.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:02/public-ipv4s",
          "224.0.0.1");
  ec2.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:02/local-ipv4s", "127.0.0.1");
  auto md = gather();
  ASSERT_TRUE(md) << join(take_logs());
  const cvc_dict::dict &d = md->data();
  EXPECT_EQ(str(d, "ec2_instance_type"), "m1.small");
  EXPECT_EQ(find(d, "ec2_instance_id"), nullptr);
  EXPECT_EQ(find(d, "ec2_ami_id"), nullptr);
  std::vector<std::string> k = keys(d);
  // the resolved name comes after the lists
  ASSERT_TRUE(contains(k, "public_hostname"));
  EXPECT_EQ(k[k.size() - 1], "public_hostname");
  EXPECT_EQ(str(d, "public_hostname"), "web.example.com");
  std::vector<std::string> all;
  for (const char *l : {"public_ipv4", "local_ipv4"})
    for (const auto &a : list(d, l)) all.push_back(a);
  EXPECT_TRUE(contains(list(d, "public_ipv4"), "198.51.100.7"));
  for (const char *absent : {"10.0.0.5", "10.0.0.6", "224.0.0.1", "127.0.0.1", "54.1.1.1"})
    EXPECT_FALSE(contains(all, absent)) << absent;
}

TEST_F(host_test, CloudNamesMissingFallBackToResolutionAndComputerName) {
  REQUIRE_ISOLATED_RESOLVER();
  serve_instance(ec2);
  cfg->host_type = CVC_HOST_TYPE_CLOUDSTACK;
  servers(ec2.http.port(), {"127.0.0.1"});
  ec2.remove("/latest/meta-data/public-hostname");
  ec2.set("/latest/meta-data/local-hostname", "10.0.0.5");
  // box.local is not under a known top-level domain; the next address is
  ec2.set("/latest/meta-data/public-ipv4", "198.51.100.8");
  ec2.set("/latest/meta-data/network/interfaces/macs/0e:aa:00:00:00:01/public-ipv4s",
          "198.51.100.9");
  auto md = gather();
  ASSERT_TRUE(md) << join(take_logs());
  EXPECT_EQ(str(md->data(), "host_type"), "cloudstack");
  EXPECT_EQ(str(md->data(), "public_hostname"), "mixed.example.net");
  char computer[256];
  ASSERT_EQ(tmr_system_get_computer_name(computer), 0u);
  std::string lower = computer;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(str(md->data(), "local_hostname"), lower);
}

TEST(host_json, IdentityDocumentValueRule) {
  struct {
    const char *document;
    const char *key;
    const char *value;  // null: refused
  } cases[] = {
      {kDocument, "\"region\"", "us-east-1"},
      {kDocument, "\"accountId\"", "123456789012"},
      {"{\"region\":\"eu-west-1\"}", "\"region\"", "eu-west-1"},
      {"{\"region\" :\n   \"ap-south-1\"}", "\"region\"", "ap-south-1"},
      {"{\"region\" : \"\"}", "\"region\"", ""},
      // the key includes its quotes
      {"{\"regionName\" : \"x\"}", "\"region\"", nullptr},
      {"{\"region\"\"x\"}", "\"region\"", nullptr},
      {"{\"region\" : 5, \"next\" : \"y\"}", "\"region\"", nullptr},
      {"{\"region\" : null}", "\"region\"", nullptr},
      {"{\"region\" : \"open", "\"region\"", nullptr},
      {"{}", "\"region\"", nullptr},
      {"", "\"region\"", nullptr},
      // the first occurrence counts, and only the gap is checked
      {"{\"region\" : \"a\", \"region\" : \"b\"}", "\"region\"", "a"},
      {"{\"region\" : {\"inner\" : \"v\"}}", "\"region\"", "inner"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.document);
    take_logs();
    std::string value;
    EXPECT_EQ(get_json_value(c.document, c.key, &value), c.value != nullptr);
    EXPECT_EQ(value, c.value ? c.value : "");
    EXPECT_EQ(has_log(take_logs(), "CVC00724E",
                      std::string("Could not extract ") + c.key + " from EC2 dynamic metadata"),
              c.value == nullptr);
  }
}

// --- detection ---------------------------------------------------------------

TEST_F(host_test, DetectionProbesEc2ThenTheDhcpServers) {
  meta_server cloudstack;
  ASSERT_TRUE(cloudstack.start("127.0.0.3", ec2.http.port()));
  cloudstack.set(kMd, "service-offering\n");
  answer via = answer::with_content_type("ami-id\n", "text/plain");
  via.extra_headers.push_back({"Via", "1.1 proxy.example"});
  struct {
    const char *what;
    std::optional<answer> ec2_answer;  // none: 404
    std::chrono::milliseconds delay;
    std::vector<std::string> dhcp;
    int type;
    const char *log_id;
  } cases[] = {
      {"EC2 answers", answer::with_content_type("ami-id\n", "text/plain"), 0ms, {"127.0.0.3"},
       CVC_HOST_TYPE_AMAZON_EC2, "CVC00709I"},
      {"EC2 answers through a proxy", via, 0ms, {"127.0.0.2", "127.0.0.3"},
       CVC_HOST_TYPE_CLOUDSTACK, "CVC00719I"},
      {"EC2 absent", std::nullopt, 0ms, {"127.0.0.3"}, CVC_HOST_TYPE_CLOUDSTACK, "CVC00719I"},
      {"EC2 answers HTML", answer::with_content_type("<html/>", "text/html"), 0ms, {},
       CVC_HOST_TYPE_STANDALONE, "CVC00710I"},
      {"EC2 too slow", answer::with_content_type("ami-id\n", "text/plain"), 3000ms, {},
       CVC_HOST_TYPE_STANDALONE, "CVC00710I"},
      {"nobody answers", std::nullopt, 0ms, {"127.0.0.2"}, CVC_HOST_TYPE_STANDALONE,
       "CVC00710I"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ec2_answer)
      ec2.set_answer(kMd, *c.ec2_answer);
    else
      ec2.remove(kMd);
    ec2.delay(kMd, c.delay);
    servers(ec2.http.port(), c.dhcp);
    cvc_host_clear_cloudstack_cache();
    take_logs();
    EXPECT_EQ(cvc_host_detect_type(), c.type);
    EXPECT_TRUE(has_log(take_logs(), c.log_id));
    ec2.delay(kMd, 0ms);
  }
  // the Cloudstack server that answered is the one used from now on
  ec2.remove(kMd);
  servers(ec2.http.port(), {"127.0.0.3"});
  cvc_host_clear_cloudstack_cache();
  EXPECT_EQ(cvc_host_detect_type(), CVC_HOST_TYPE_CLOUDSTACK);
  servers(ec2.http.port(), {});
  EXPECT_EQ(cvc_host_detect_type(), CVC_HOST_TYPE_CLOUDSTACK);
  EXPECT_TRUE(has_log(take_logs(), "CVC00721T", "Using cached Cloudstack metadata server 127.0.0.3"));
}

TEST_F(host_test, DetectedTypeIsKeptUntilForgotten) {
  REQUIRE_ISOLATED_RESOLVER();
  ec2.set(kMd, "ami-id\n");
  auto md = gather();
  ASSERT_TRUE(md);
  EXPECT_EQ(str(md->data(), "host_type"), "amazon_ec2");
  EXPECT_EQ(cfg->detected_host_type, CVC_HOST_TYPE_AMAZON_EC2);
  size_t probes = 0;
  for (const auto &p : ec2.paths()) probes += p == kMd;
  ASSERT_TRUE(gather());
  size_t again = 0;
  for (const auto &p : ec2.paths()) again += p == kMd;
  EXPECT_EQ(again, probes) << "no second probe while the type is known";

  // the session forgets the type: the next gathering detects it again
  ec2.remove(kMd);
  cvc_host_forget_type();
  md = gather();
  ASSERT_TRUE(md);
  EXPECT_EQ(str(md->data(), "host_type"), "standalone");
  // a configured type wins without any probe
  cfg->host_type = CVC_HOST_TYPE_STANDALONE;
  cvc_host_forget_type();
  size_t requests = ec2.http.received_count();
  ASSERT_TRUE(gather());
  EXPECT_EQ(ec2.http.received_count(), requests);
}

TEST_F(host_test, CloudstackServerIsCachedUntilItStopsAnswering) {
  meta_server cloudstack;
  ASSERT_TRUE(cloudstack.start("127.0.0.3", ec2.http.port()));
  serve_instance(cloudstack);
  cfg->host_type = CVC_HOST_TYPE_CLOUDSTACK;
  // the first candidate has no server at all
  servers(ec2.http.port(), {"127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(gather()) << join(take_logs());
  auto logs = take_logs();
  EXPECT_TRUE(has_log(logs, "CVC00700E", "public_hostname"));
  EXPECT_TRUE(has_log(logs, "CVC00720T", "Caching Cloudstack metadata server 127.0.0.3"));

  ASSERT_TRUE(gather());
  EXPECT_TRUE(has_log(take_logs(), "CVC00721T", "Using cached Cloudstack metadata server 127.0.0.3"));

  cloudstack.http.stop();
  cvc_host_metadata_mark_stale();
  EXPECT_FALSE(cvc_host_fetch_metadata());
  logs = take_logs();
  EXPECT_TRUE(has_log(logs, "CVC00716E", "Could not extract Cloudstack metadata (1 DHCP servers)"))
      << join(logs);
  // the cache was emptied: the next gathering asks for the candidates again
  cvc_host_metadata_mark_stale();
  EXPECT_FALSE(cvc_host_fetch_metadata());
  logs = take_logs();
  EXPECT_FALSE(has_log(logs, "CVC00721T"));
  EXPECT_TRUE(has_log(logs, "CVC00716E", "(2 DHCP servers)"));
}

// --- standalone and modes -----------------------------------------------------

TEST_F(host_test, StandaloneRecordHasTheHostsOwnAddressesAndName) {
  REQUIRE_ISOLATED_RESOLVER();
  cfg->host_type = CVC_HOST_TYPE_STANDALONE;
  cfg->mode = CVC_MODE_REMOTE;
  registered(true);
  auto md = gather();
  ASSERT_TRUE(md) << join(take_logs());
  const cvc_dict::dict &d = md->data();
  std::vector<std::string> k = keys(d);
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 4),
            (std::vector<std::string>{"version", "os_type", "os_details", "host_type"}));
  EXPECT_EQ(str(d, "host_type"), "standalone");
  EXPECT_EQ(find(d, "is_role"), nullptr) << "remote mode";
  for (const char *cloud : {"ec2_instance_id", "ec2_region", "cloud_id"})
    EXPECT_EQ(find(d, cloud), nullptr);
  EXPECT_EQ(ec2.http.received_count(), 0u);
  EXPECT_TRUE(has_log(take_logs(), "CVC00705T", "Local metadata extracted successfully"));

  // the lists are the host's own addresses, classified
  uint32_t count = 0;
  sockaddr_storage *addrs = nullptr;
  ASSERT_EQ(tmr_system_get_local_addrs(&count, &addrs), 0);
  for (uint32_t i = 0; i < count; i++) {
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&addrs[i]);
    char text[128];
    ASSERT_TRUE(cvc_host_ip_ntoa(sa, text, sizeof text));
    int cls = cvc_host_addr_class(sa);
    bool v6 = sa->sa_family == AF_INET6;
    const char *key = cls == CVC_ADDR_PUBLIC ? (v6 ? "public_ipv6" : "public_ipv4")
                      : cls <= CVC_ADDR_LINK_LOCAL ? (v6 ? "local_ipv6" : "local_ipv4")
                                                   : nullptr;
    if (key != nullptr) {
      EXPECT_TRUE(contains(list(d, key), text)) << text;
    }
  }
  std::free(addrs);
  expect_sorted_unique(d);
  EXPECT_EQ(k.back(), "local_hostname");
}

TEST_F(host_test, OnlyAgentAndRemoteModeHaveMetadata) {
  REQUIRE_ISOLATED_RESOLVER();
  cfg->host_type = CVC_HOST_TYPE_STANDALONE;
  cfg->mode = CVC_MODE_LOCAL;
  EXPECT_FALSE(cvc_host_fetch_metadata());
  EXPECT_EQ(cvc_host_get_metadata(), nullptr);
  cfg->mode = CVC_MODE_AGENT;
  registered(false);
  auto md = gather();
  ASSERT_TRUE(md);
  EXPECT_FALSE(find(md->data(), "is_role")->b());
}

TEST_F(host_test, RecordIsReusedUntilMarkedStale) {
  REQUIRE_ISOLATED_RESOLVER();
  serve_instance(ec2);
  cfg->host_type = CVC_HOST_TYPE_AMAZON_EC2;
  EXPECT_TRUE(cvc_host_metadata_refresh_due());
  const host_metadata::metadata *md = cvc_host_get_metadata();
  ASSERT_NE(md, nullptr);
  size_t requests = ec2.http.received_count();
  EXPECT_FALSE(cvc_host_metadata_refresh_due());
  EXPECT_EQ(cvc_host_get_metadata(), md);
  EXPECT_EQ(ec2.http.received_count(), requests) << "a fresh record is not gathered again";
  cvc_host_metadata_mark_stale();
  EXPECT_TRUE(cvc_host_metadata_refresh_due());
  ASSERT_NE(cvc_host_get_metadata(), nullptr);
  EXPECT_GT(ec2.http.received_count(), requests);
  EXPECT_FALSE(cvc_host_metadata_refresh_due());
}

// --- addresses and names -----------------------------------------------------

TEST(host_addr, ClassesOfAddresses) {
  struct {
    const char *addr;
    int cls;
  } cases[] = {
      {"10.0.0.1", 1},      {"172.16.0.1", 1},    {"172.31.255.255", 1}, {"172.32.0.1", 0},
      {"172.15.255.255", 0}, {"192.168.1.1", 1},  {"192.169.0.1", 0},    {"169.254.1.1", 2},
      {"169.255.0.1", 0},   {"127.0.0.1", 3},     {"127.255.0.9", 3},    {"224.0.0.1", 4},
      {"239.255.255.255", 4}, {"240.0.0.1", 0},   {"8.8.8.8", 0},        {"192.0.2.2", 0},
      {"fc00::1", 1},       {"fdff:ffff::1", 1},  {"fe80::1", 2},        {"febf::1", 2},
      {"fec0::1", 0},       {"::1", 3},           {"::2", 0},            {"ff02::1", 4},
      {"2001:db8::1", 0},   {"::ffff:10.0.0.1", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.addr);
    sockaddr_storage slot;
    ASSERT_TRUE(cvc_host_ip_aton(&slot, c.addr));
    EXPECT_EQ(cvc_host_addr_class(reinterpret_cast<sockaddr *>(&slot)), c.cls);
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(cvc_host_addr_class(reinterpret_cast<sockaddr *>(&other)), CVC_ADDR_OTHER);
}

TEST(host_addr, ListsAreSortedUniqueAndClassified) {
  cvc_host_addr_lists lists;
  for (const char *a : {"8.8.8.8", "10.0.0.1", "169.254.1.1", "127.0.0.1", "224.0.0.1",
                        "54.1.1.1", "8.8.8.8", "10.0.0.1", "FE80::A", "2001:DB8::1", "ff02::1",
                        "100.1.1.1"}) {
    sockaddr_storage slot;
    ASSERT_TRUE(cvc_host_ip_aton(&slot, a)) << a;
    cvc_host_classify_address(reinterpret_cast<sockaddr *>(&slot), &lists);
  }
  cvc_dict::dict d;
  // names are not asked for: no resolution, no computer name
  cvc_host_add_addresses(&lists, &d, false, false);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"public_ipv4", "public_ipv6", "local_ipv4",
                                               "local_ipv6"}));
  // byte-wise: "100.1.1.1" < "54.1.1.1" < "8.8.8.8"
  EXPECT_EQ(list(d, "public_ipv4"),
            (std::vector<std::string>{"100.1.1.1", "54.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(list(d, "public_ipv6"), (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_EQ(list(d, "local_ipv4"), (std::vector<std::string>{"10.0.0.1", "169.254.1.1"}));
  EXPECT_EQ(list(d, "local_ipv6"), (std::vector<std::string>{"fe80::a"}));

  cvc_host_addr_lists empty;
  cvc_dict::dict none;
  cvc_host_add_addresses(&empty, &none, false, false);
  EXPECT_EQ(none.elem_size(), 0);
}

TEST(host_addr, ParsingIsNumericOnly) {
  struct {
    const char *text;
    bool ok;
    const char *formatted;
    const char *log_id;
  } cases[] = {
      {"192.0.2.10", true, "192.0.2.10", ""},
      {"2001:DB8::AbCd", true, "2001:db8::abcd", ""},
      // a scope is written as a number, never as an interface name
      {"FE80::1%1", true, "fe80::1%1", ""},
      {"fe80::1%lo", true, "fe80::1%1", ""},
      {"", false, "", "CVC00723D"},
      {"LocalHost", false, "", "CVC00723D"},
      {"..localmachine", false, "", "CVC00723D"},
      {"web.example.com", false, "", "CVC00713D"},
      {"10.0.0.5\n10.0.0.6", false, "", "CVC00713D"},
      {"10.0.0.5\n", false, "", "CVC00713D"},
      {"10.0.0.300", false, "", "CVC00713D"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    take_logs();
    sockaddr_storage slot;
    slot.ss_family = AF_INET;
    EXPECT_EQ(cvc_host_ip_aton(&slot, c.text), c.ok);
    if (!c.ok) {
      EXPECT_EQ(slot.ss_family, 0);
      EXPECT_TRUE(has_log(take_logs(), c.log_id));
      continue;
    }
    char text[64];
    EXPECT_TRUE(cvc_host_ip_ntoa(reinterpret_cast<sockaddr *>(&slot), text, sizeof text));
    EXPECT_STREQ(text, c.formatted);
  }
  EXPECT_FALSE(cvc_host_ip_aton(nullptr, "1.2.3.4"));
  EXPECT_TRUE(has_log(take_logs(), "CVC00722E", "Could not parse IP 1.2.3.4: No buffer space"));
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  char text[64] = "x";
  EXPECT_FALSE(cvc_host_ip_ntoa(reinterpret_cast<sockaddr *>(&unix_addr), text, sizeof text));
  EXPECT_TRUE(has_log(take_logs(), "CVC00718E", "Could not format IP address: Unsupported family"));
}

TEST(host_names, ValidityRuleAndTopLevelDomains) {
  struct {
    const char *name;
    bool valid;
  } names[] = {
      {"web.example.com", true}, {"a_b-c.d9.net", true}, {"localhost", true},
      {"", false},               {".example.com", false}, {"example.com.", false},
      {"a..b.com", false},       {"Web.example.com", false}, {"web example.com", false},
      {"web.ex\xc3\xa4mple.com", false}, {"web:80.com", false},
  };
  for (auto &n : names) EXPECT_EQ(cvc_host_valid_hostname(n.name), n.valid) << n.name;

  struct {
    const char *label;
    bool known;
  } tlds[] = {
      {"ac", true},       {"zw", true},        {"com", true},     {"uk", true},
      {"museum", true},   {"xxx", true},       {"post", true},    {"arpa", true},
      {"xn--p1ai", true}, {"xn--zckzah", true}, {"xn--0zwm56d", true},
      {"aa", false},      {"zz", false},       {"local", false},  {"localhost", false},
      {"COM", false},     {"co.uk", false},    {"coma", false},   {"xn--p1a", false},
      {"", false},        {"example", false},  {"internal", false},
  };
  for (auto &t : tlds) EXPECT_EQ(cvc_host_known_tld(t.label), t.known) << t.label;
}

TEST(host_names, ReverseResolutionAcceptsOnlyValidNamesUnderKnownDomains) {
  REQUIRE_ISOLATED_RESOLVER();
  struct {
    const char *addr;
    const char *name;  // null: refused
    const char *log_id;
  } cases[] = {
      {"198.51.100.7", "web.example.com", ""},
      {"198.51.100.9", "mixed.example.net", ""},
      {"2001:db8::5", "v6.example.org", ""},
      {"198.51.100.8", nullptr, ""},  // box.local
      {"127.0.0.1", nullptr, ""},     // localhost: no top-level domain
      {"198.51.100.99", nullptr, "CVC00708T"},
      {"not-an-address", nullptr, "CVC00707T"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.addr);
    take_logs();
    char name[256] = "garbage";
    EXPECT_EQ(cvc_host_resolve_ip(c.addr, name), c.name != nullptr);
    EXPECT_STREQ(name, c.name ? c.name : "");
    if (*c.log_id != '\0') {
      EXPECT_TRUE(has_log(take_logs(), c.log_id, c.addr));
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/cvhost-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  // a machine root of our own, before any thread exists
  setenv("CVSYS_ROOT", (g_dir + "/machine").c_str(), 1);
  g_isolated_resolver = isolate_resolver();
  tmr_system_init(argv[0]);
  cvc_log_config *lc = cvc_log_get_config();
  lc->mode = CVC_LOG_MODE_EMBED;
  lc->level = CVC_LOG_DEBUG;
  lc->echo = false;
  cvc_log_apply_config();
  // The metadata servers are never the production ones here, whatever a
  // test forgets to set.
  {
    cvc_host_metadata_servers s;
    s.ec2_server = "127.0.0.1";
    s.port = 9;
    s.dhcp_from_adapters = false;
    cvc_host_set_metadata_servers(s);
  }
  cvc_socket_init();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
