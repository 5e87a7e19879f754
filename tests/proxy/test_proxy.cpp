// The machine's default proxy: the platform's WinHTTP-form settings (stored
// setting or environment), their import into HTTP and HTTPS proxies, the
// bypass list as a regular expression, and connections that really go
// through a forward proxy on loopback, or around it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvc_log.h"
#include "log_records.h"
#include "cvc_proxy.h"
#include "cvc_socket.h"
#include "devctl_controller.h"
#include "devctl_test_ca.h"
#include "forward_proxy.h"
#include "net/plat_winhttp.h"
#include "registry/plat_registry.h"

namespace {

using devctl::answer;

// --- process set-up: a machine root of our own, no proxy variables, and the
// log kept in the embed ring where the tests read it back.

class proxy_env : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cvproxy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("CVSYS_ROOT", (dir_ + "/machine").c_str(), 1);
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                          "NO_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
    cvc_log_config *c = cvc_log_get_config();
    c->mode = CVC_LOG_MODE_EMBED;
    c->level = CVC_LOG_DEBUG;
    c->echo = false;
    cvc_log_apply_config();
    ASSERT_TRUE(cvc_socket_init());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new proxy_env);

using cvtest::has_log;
using cvtest::take_logs;

// Stores the machine's setting and makes the next look-up import it.
void store_proxy(uint32_t access, const char *list, const char *bypass) {
  plat_winhttp_proxy_info info;
  info.access_type = access;
  info.proxy = const_cast<char *>(list);
  info.proxy_bypass = const_cast<char *>(bypass);
  ASSERT_EQ(plat_winhttp_set_default_proxy(&info), 0u);
  tmr_socket_forget_proxy();
  take_logs();
}

std::optional<std::string> proxy_for(const char *host, bool https) {
  const char *p = tmr_socket_get_host_proxy(host, https);
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

struct proxy_test : ::testing::Test {
  void TearDown() override {
    plat_winhttp_set_default_proxy(nullptr);
    tmr_socket_forget_proxy();
  }
};

// --- the platform's settings -------------------------------------------------

TEST(winhttp_environment, VariablesTranslateToListAndBypassForms) {
  struct {
    const char *http, *https, *no_proxy;
    uint32_t access;
    const char *list, *bypass;
  } cases[] = {
      {nullptr, nullptr, "example.com", PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr},
      {"http://proxy.test:3128/", "http://proxy.test:3128", nullptr,
       PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy.test:3128", nullptr},
      {"http://a.test:1", "HTTP://b.test:2/x", nullptr, PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY,
       "http=a.test:1;https=b.test:2", nullptr},
      {nullptr, "socks5://s.test:1080", nullptr, PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY,
       "https=socks5://s.test:1080", nullptr},
      {"u:pw@p.test:8080", nullptr, nullptr, PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY,
       "http=u:pw@p.test:8080", nullptr},
      {"p.test:1", "p.test:1", ".corp.test, example.com,*,10.0.0.0/8 ,[::1]:80,host:8080",
       PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, "p.test:1",
       "*.corp.test;example.com;*.example.com;*;::1;host;*.host"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.http ? c.http : "-") + " " + (c.https ? c.https : "-"));
    plat_winhttp_proxy_info info;
    ASSERT_EQ(plat_winhttp_proxy_from_environment(c.http, c.https, c.no_proxy, &info), 0u);
    EXPECT_EQ(info.access_type, c.access);
    EXPECT_EQ(info.proxy ? std::string(info.proxy) : "-", c.list ? c.list : "-");
    EXPECT_EQ(info.proxy_bypass ? std::string(info.proxy_bypass) : "-", c.bypass ? c.bypass : "-");
    plat_winhttp_free(info.proxy);
    plat_winhttp_free(info.proxy_bypass);
  }
}

TEST_F(proxy_test, StoredSettingWinsOverTheEnvironment) {
  setenv("http_proxy", "http://env.test:3128", 1);
  setenv("no_proxy", "skip.test", 1);
  plat_winhttp_proxy_info info;
  ASSERT_EQ(plat_winhttp_get_default_proxy(&info), 0u);
  EXPECT_EQ(info.access_type, PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_STREQ(info.proxy, "http=env.test:3128");
  EXPECT_STREQ(info.proxy_bypass, "skip.test;*.skip.test");
  plat_winhttp_free(info.proxy);
  plat_winhttp_free(info.proxy_bypass);

  // a stored direct setting hides the environment's proxy
  plat_winhttp_proxy_info direct;
  ASSERT_EQ(plat_winhttp_set_default_proxy(&direct), 0u);
  ASSERT_EQ(plat_winhttp_get_default_proxy(&info), 0u);
  EXPECT_EQ(info.access_type, PLAT_WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.proxy, nullptr);

  store_proxy(PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, "stored.test:8080", "<local>");
  ASSERT_EQ(plat_winhttp_get_default_proxy(&info), 0u);
  EXPECT_STREQ(info.proxy, "stored.test:8080");
  EXPECT_STREQ(info.proxy_bypass, "<local>");
  plat_winhttp_free(info.proxy);
  plat_winhttp_free(info.proxy_bypass);
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

// --- import ------------------------------------------------------------------

TEST_F(proxy_test, ProxyListGivesEachSchemeItsProxy) {
  struct {
    uint32_t access;
    const char *list;
    const char *http, *https;  // null: direct
  } cases[] = {
      {3, "proxy.test:3128", "proxy.test:3128", "proxy.test:3128"},
      {3, "http=hp.test:80;https=sp.test:443", "hp.test:80", "sp.test:443"},
      {3, " HTTPS=sp.test:443\thttp=hp.test:80 ", "hp.test:80", "sp.test:443"},
      {3, "http=hp.test:80;gen.test:8080", "hp.test:80", "gen.test:8080"},
      {3, "gen1.test:1;gen2.test:2;https=sp.test:3", "gen1.test:1", "sp.test:3"},
      {3, "http=first.test:1;http=second.test:2", "first.test:1", nullptr},
      {3, "https=sp.test:443", nullptr, "sp.test:443"},
      {3, "ftp=fp.test:21", nullptr, nullptr},
      {3, "ftp=fp.test:21;socks=s.test:1080", nullptr, nullptr},
      {1, nullptr, nullptr, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(direct)");
    store_proxy(c.access, c.list, nullptr);
    EXPECT_EQ(proxy_for("host.test", false).value_or("-"), c.http ? c.http : "-");
    EXPECT_EQ(proxy_for("host.test", true).value_or("-"), c.https ? c.https : "-");
    bool none = c.http == nullptr && c.https == nullptr;
    EXPECT_EQ(has_log(take_logs(), "TMR00394W",
                      "No supported proxies found in WinHTTP proxy config"),
              none);
  }
}

TEST_F(proxy_test, SettingsAreImportedOnceUnlessTheyCouldNotBeRead) {
  // a stored value that is not a settings record cannot be read
  plat_hkey key;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                                "Internet Settings\\Connections",
                                PLAT_KEY_ALL_ACCESS, &key, nullptr),
            0);
  const uint8_t broken[] = {0x18, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 200, 0, 0, 0, 'x'};
  ASSERT_EQ(plat_reg_set_value(key, "WinHttpSettings", PLAT_REG_BINARY, broken, sizeof broken), 0);
  plat_reg_close_key(key);
  tmr_socket_forget_proxy();
  take_logs();
  EXPECT_EQ(proxy_for("host.test", false), std::nullopt);
  EXPECT_TRUE(has_log(take_logs(), "TMR00393W",
                      "Unable to extract WinHTTP proxy settings: "
                      "WinHttpGetDefaultProxyConfiguration"));

  // the next call tries again and gets the repaired setting
  plat_winhttp_proxy_info info;
  info.access_type = PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info.proxy = const_cast<char *>("fixed.test:1");
  ASSERT_EQ(plat_winhttp_set_default_proxy(&info), 0u);
  EXPECT_EQ(proxy_for("host.test", false).value_or("-"), "fixed.test:1");

  // once read, later changes need a new import
  info.proxy = const_cast<char *>("changed.test:2");
  ASSERT_EQ(plat_winhttp_set_default_proxy(&info), 0u);
  EXPECT_EQ(proxy_for("host.test", false).value_or("-"), "fixed.test:1");
  tmr_socket_forget_proxy();
  EXPECT_EQ(proxy_for("host.test", false).value_or("-"), "changed.test:2");
}

// --- bypass list -------------------------------------------------------------

TEST(bypass_pattern, EntriesBecomeAnAnchoredAlternation) {
  struct {
    const char *list;
    const char *pattern;  // null: no pattern
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"<local>", "^([0-9A-Za-z-_]+)$"},
      {"*.corp.example.com;<LOCAL>", "^(.*\\.corp\\.example\\.com|[0-9A-Za-z-_]+)$"},
      {" 10.1.*\thost-a_b ;", "^(10\\.1\\..*|host\\-a\\_b)$"},
      {"a+b?(c)[d]{e}^$|\\/:@~", "^(a\\+b\\?\\(c\\)\\[d\\]\\{e\\}\\^\\$\\|\\\\\\/\\:\\@\\~)$"},
      {"b\xc3\xbc" "cher.test", "^(b..cher\\.test)$"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(null)");
    std::string pattern;
    EXPECT_EQ(bypass_list_to_regex(c.list, &pattern), c.pattern != nullptr);
    EXPECT_EQ(pattern, c.pattern ? c.pattern : "");
  }
}

TEST_F(proxy_test, BypassedHostsGoDirectOthersUseTheProxy) {
  struct {
    const char *bypass;
    const char *host;
    bool direct;
  } cases[] = {
      {"*.corp.example.com;<local>", "intranet", true},
      {"*.corp.example.com;<local>", "build-01_a", true},
      {"*.corp.example.com;<local>", "db.corp.example.com", true},
      {"*.corp.example.com;<local>", "a.b.corp.example.com", true},
      {"*.corp.example.com;<local>", "www.example.org", false},
      {"*.corp.example.com;<local>", "corp.example.com", false},
      {"*.corp.example.com;<local>", "dbxcorp.example.com", false},
      {"*.corp.example.com;<local>", "db.corpxexample.com", false},
      {"*.corp.example.com;<local>", "db.corp.example.com.evil.test", false},
      {"*.corp.example.com;<local>", "intranet.local", false},
      {"*.corp.example.com;<local>", "DB.CORP.EXAMPLE.COM", false},
      // characters that are special in regular expressions match literally
      {"host+1.test;(x).test;a?b;[ab].test", "host+1.test", true},
      {"host+1.test;(x).test;a?b;[ab].test", "hostt1.test", false},
      {"host+1.test;(x).test;a?b;[ab].test", "(x).test", true},
      {"host+1.test;(x).test;a?b;[ab].test", "x.test", false},
      {"host+1.test;(x).test;a?b;[ab].test", "a?b", true},
      {"host+1.test;(x).test;a?b;[ab].test", "ab", false},
      {"host+1.test;(x).test;a?b;[ab].test", "[ab].test", true},
      {"host+1.test;(x).test;a?b;[ab].test", "a.test", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"10.0.0.*", "10.0.0.7.example.com", true},
      {"10.0.0.*", "10.0.1.7", false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.bypass) + " / " + c.host);
    store_proxy(PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy.test:3128", c.bypass);
    for (bool https : {false, true})
      EXPECT_EQ(proxy_for(c.host, https).has_value(), !c.direct);
    EXPECT_EQ(has_log(take_logs(), "TMR00396T",
                      std::string("Host \"") + c.host + "\" matches proxy bypass list"),
              c.direct);
  }
}

// --- connections through a real forward proxy --------------------------------

struct through_proxy : proxy_test {
  devctl::controller origin;
  cvtest::forward_proxy http_proxy;
  cvtest::forward_proxy https_proxy;

  void SetUp() override {
    std::string err;
    ASSERT_TRUE(origin.start({}, &err)) << err;
    origin.set_handler([](const devctl::received &r) {
      return answer::with_content_type("seen " + r.path, "text/plain");
    });
    ASSERT_TRUE(http_proxy.start());
    ASSERT_TRUE(https_proxy.start());
  }

  // GET path from host (at the origin's port); the answer text, or "-"
  // when the request failed. *via: whether a proxy marked the answer.
  std::string get(const char *host, bool use_proxy, const char *path, bool *via) {
    cvc_socket_params p;
    p.host = host;
    p.port = origin.port();
    p.use_proxy = use_proxy;
    p.connect_timeout_ms = 5000;
    p.total_timeout_ms = 10000;
    cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
    if (conn == nullptr) return "-";
    std::string text = "-";
    if (cvc_socket_request_data(conn, path) == 0) {
      text.assign(static_cast<size_t>(cvc_socket_received_length(conn)), '\0');
      cvc_socket_recv_data(static_cast<int64_t>(text.size()), conn, text.data());
      *via = cvc_socket_proxy_seen(conn);
    }
    cvc_socket_close(conn);
    return text;
  }
};

TEST_F(through_proxy, OnlyHostsOutsideTheBypassListPassThroughTheProxy) {
  std::string list = "http=" + http_proxy.address() + ";https=" + https_proxy.address();
  store_proxy(PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(), "<local>;127.0.0.*");
  std::string port = std::to_string(origin.port());

  struct {
    const char *host;
    bool use_proxy;
    const char *path;
    bool proxied;
  } cases[] = {
      // a made-up name only the proxy can reach
      {"origin.example.test", true, "/a", true},
      // "<local>": a name without dots goes direct
      {"localhost", true, "/b", false},
      // "127.0.0.*"
      {"127.0.0.1", true, "/c", false},
      // the proxy setting of the connection is off
      {"127.0.0.1", false, "/d", false},
      {"other.example.test", true, "/e", true},
  };
  size_t before = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    bool via = false;
    EXPECT_EQ(get(c.host, c.use_proxy, c.path, &via), std::string("seen ") + c.path);
    EXPECT_EQ(via, c.proxied);
    auto seen = http_proxy.requests();
    ASSERT_EQ(seen.size(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      EXPECT_EQ(seen.back(), std::string("GET http://") + c.host + ":" + port + c.path);
    }
    before = seen.size();
  }
  EXPECT_TRUE(https_proxy.requests().empty()) << "plain HTTP never uses the HTTPS proxy";
  auto logs = take_logs();
  EXPECT_TRUE(has_log(logs, "CVC00343T", "Using imported Windows proxy: " + http_proxy.address()));
}

TEST_F(through_proxy, HttpsTunnelsThroughTheHttpsProxy) {
  // an HTTPS origin for the tunnel
  char tmpl[] = "/tmp/cvproxy-ca-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  devctl::test_ca ca;
  std::string err;
  ASSERT_TRUE(devctl::make_test_ca(tmpl, ca, &err)) << err;
  devctl::controller secure;
  devctl::options opts;
  opts.tls = devctl::tls_options{ca.server_cert, ca.server_key, ""};
  ASSERT_TRUE(secure.start(opts, &err)) << err;
  secure.set_handler([](const devctl::received &r) {
    return answer::with_content_type("secure " + r.path, "text/plain");
  });
  std::string list = "http=" + http_proxy.address() + " https=" + https_proxy.address();
  store_proxy(PLAT_WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(), "<local>");

  for (const char *host : {"secure.example.test", "localhost"}) {
    SCOPED_TRACE(host);
    cvc_socket_params p;
    p.host = host;
    p.port = secure.port();
    p.https = true;
    p.use_proxy = true;
    p.connect_timeout_ms = 5000;
    p.total_timeout_ms = 10000;
    cvc_connection *conn = cvc_socket_connect_ex(&p, false, false, false);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(cvc_socket_request_data(conn, "/s"), 0);
    std::string text(static_cast<size_t>(cvc_socket_received_length(conn)), '\0');
    cvc_socket_recv_data(static_cast<int64_t>(text.size()), conn, text.data());
    EXPECT_EQ(text, "secure /s");
    cvc_socket_close(conn);
  }
  auto tunnels = https_proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u) << "only the name outside the bypass list is tunnelled";
  EXPECT_EQ(tunnels[0], "CONNECT secure.example.test:" + std::to_string(secure.port()));
  EXPECT_TRUE(http_proxy.requests().empty());
  secure.stop();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
