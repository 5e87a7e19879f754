// SIDs both ways, the well-known names, and account look-ups on the local
// machine and on two emulated remote hosts with credential checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kobj/plat_winerr.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bin(const char16_t *s) {
  std::vector<uint8_t> out;
  EXPECT_EQ(plat_convert_string_sid_to_sid(s, &out), 0u) << plat_utf16_to_utf8(s);
  return out;
}

std::string str(const std::vector<uint8_t> &sid) {
  std::u16string s;
  if (plat_convert_sid_to_string_sid(sid.data(), sid.size(), &s) != 0) return "<invalid>";
  return plat_utf16_to_utf8(s);
}

TEST(Sid, StringAndBinaryFormsRoundTrip) {
  struct {
    const char16_t *in;
    const char *out;
    std::vector<uint8_t> bytes;  // empty: not checked
  } cases[] = {
      {u"S-1-5-18", "S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {u"s-1-5-32-544", "S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
      {u"S-1-5-21-4294967295-1-2-1000", "S-1-5-21-4294967295-1-2-1000", {}},
      {u"S-1-0x112233445566-7", "S-1-0x112233445566-7",
       {1, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 7, 0, 0, 0}},
      {u"S-1-4294967295-1", "S-1-4294967295-1", {}},
      {u"SY", "S-1-5-18", {}},
      {u"BA", "S-1-5-32-544", {}},
      {u"WD", "S-1-1-0", {}},
      {u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<uint8_t> b = bin(c.in);
    if (!c.bytes.empty()) {
      EXPECT_EQ(b, c.bytes);
    }
    EXPECT_EQ(str(b), c.out);
    EXPECT_EQ(plat_get_length_sid(b.data(), b.size()), b.size());
  }
  for (const char16_t *bad : {u"", u"S-1", u"S-1-5", u"S-2-5-18", u"S-1-5-", u"S-1--5",
                              u"S-1-5-4294967296", u"X-1-5-18", u"S-1-5-18 ", u"ZZ",
                              u"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                              u"S-1-0x1122334455667-1"}) {
    std::vector<uint8_t> out;
    EXPECT_EQ(plat_convert_string_sid_to_sid(bad, &out), PLAT_ERROR_INVALID_SID)
        << plat_utf16_to_utf8(bad);
  }
  // Binary forms that lie about their length or revision.
  std::vector<uint8_t> ok = bin(u"S-1-5-32-544");
  std::u16string s;
  EXPECT_EQ(plat_convert_sid_to_string_sid(ok.data(), ok.size() - 1, &s), PLAT_ERROR_INVALID_SID);
  std::vector<uint8_t> rev = ok;
  rev[0] = 2;
  EXPECT_FALSE(plat_is_valid_sid(rev.data(), rev.size()));
  std::vector<uint8_t> many(68 + 4, 0);
  many[0] = 1;
  many[1] = 16;
  EXPECT_FALSE(plat_is_valid_sid(many.data(), many.size()));
  EXPECT_EQ(plat_get_length_sid(ok.data(), 7), 0u);
}

struct Accounts : ::testing::Test {
  std::string root;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-sid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    fs::create_directories(root + "/hosts/127.0.0.2");
    fs::create_directories(root + "/hosts/127.0.0.3");
  }
  void TearDown() override {
    plat_revert_to_self();
    fs::remove_all(root);
  }
  void impersonate(const char16_t *user, const char16_t *domain, const char16_t *pw) {
    plat_revert_to_self();
    plat_handle t = nullptr;
    ASSERT_EQ(plat_logon_user(user, domain, pw, PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
                              PLAT_LOGON32_PROVIDER_DEFAULT, &t),
              0u);
    ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
    plat_close_handle(t);
  }
  // Look-up by SID: "DOMAIN\name use" or the error number.
  std::string by_sid(const char *machine, const std::vector<uint8_t> &sid) {
    char16_t name[64], domain[64];
    uint32_t ns = 64, ds = 64, use = 0;
    const uint32_t rc =
        plat_lookup_account_sid(machine, sid.data(), sid.size(), name, &ns, domain, &ds, &use);
    if (rc != 0) return std::to_string(rc);
    return plat_utf16_to_utf8(domain) + "\\" + plat_utf16_to_utf8(name) + " " + std::to_string(use);
  }
  std::string by_name(const char *machine, const char16_t *account, std::string *domain_out = nullptr) {
    uint8_t sid[PLAT_SECURITY_MAX_SID_SIZE];
    char16_t domain[64];
    uint32_t ss = sizeof sid, ds = 64, use = 0;
    const uint32_t rc = plat_lookup_account_name(machine, account, sid, &ss, domain, &ds, &use);
    if (rc != 0) return std::to_string(rc);
    if (domain_out != nullptr) *domain_out = plat_utf16_to_utf8(domain);
    return str(std::vector<uint8_t>(sid, sid + ss)) + " " + std::to_string(use);
  }
  std::string account_sid(const char *machine, const std::string &name) {
    std::vector<plat_account_info> list;
    EXPECT_EQ(plat_account_list(machine, &list), 0u);
    for (const auto &a : list)
      if (a.name == name) return a.sid;
    return "";
  }
};

TEST_F(Accounts, WellKnownSidsResolveEverywhere) {
  struct {
    const char16_t *sid;
    const char *want;
  } cases[] = {
      {u"S-1-5-18", "NT AUTHORITY\\SYSTEM 5"},
      {u"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE 5"},
      {u"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE 5"},
      {u"S-1-1-0", "\\Everyone 5"},
      {u"S-1-5-32-544", "BUILTIN\\Administrators 4"},
      {u"S-1-5-32-545", "BUILTIN\\Users 4"},
      {u"S-1-5-32", "BUILTIN\\BUILTIN 3"},
      {u"S-1-5-21-1-2-3-1000", "1332"},
      {u"S-1-5-99", "1332"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(by_sid(nullptr, bin(c.sid)), c.want);
    EXPECT_EQ(by_sid("127.0.0.2", bin(c.sid)), c.want) << "host without accounts";
  }
  EXPECT_EQ(by_name(nullptr, u"NT AUTHORITY\\system"), "S-1-5-18 5");
  EXPECT_EQ(by_name(nullptr, u"Administrators"), "S-1-5-32-544 4");
  EXPECT_EQ(by_name(nullptr, u"BUILTIN\\Users"), "S-1-5-32-545 4");
  EXPECT_EQ(by_name(nullptr, u"Everyone"), "S-1-1-0 5");
  EXPECT_EQ(by_name(nullptr, u"nobody-here"), "1332");
  EXPECT_EQ(by_name(nullptr, u"BUILTIN\\SYSTEM"), "1332") << "domain must match";
  EXPECT_FALSE(fs::exists(root + "/hosts/127.0.0.2/registry.db")) << "a look-up does not make a store";
}

TEST_F(Accounts, AccountsGetMachineSidsAndKeepThem) {
  ASSERT_EQ(plat_account_set(nullptr, "Administrator", "a", nullptr, nullptr), 0u);
  ASSERT_EQ(plat_account_set(nullptr, "alice", "a", nullptr, nullptr), 0u);
  ASSERT_EQ(plat_account_set(nullptr, "staff", "", nullptr, nullptr, PLAT_SID_TYPE_ALIAS), 0u);
  EXPECT_EQ(plat_account_set(nullptr, "x", "", nullptr, nullptr, PLAT_SID_TYPE_DOMAIN),
            PLAT_ERROR_INVALID_PARAMETER);
  std::string msid;
  ASSERT_EQ(plat_machine_sid(nullptr, &msid), 0u);
  EXPECT_EQ(msid.rfind("S-1-5-21-", 0), 0u) << msid;
  EXPECT_EQ(account_sid(nullptr, "Administrator"), msid + "-500");
  EXPECT_EQ(account_sid(nullptr, "alice"), msid + "-1000");
  EXPECT_EQ(account_sid(nullptr, "staff"), msid + "-1001");
  // Replacing an account (new password) keeps its SID.
  ASSERT_EQ(plat_account_set(nullptr, "alice", "b", nullptr, nullptr), 0u);
  EXPECT_EQ(account_sid(nullptr, "alice"), msid + "-1000");

  const std::string me = plat_machine_name(nullptr);
  std::vector<uint8_t> alice;
  ASSERT_EQ(plat_convert_string_sid_to_sid(plat_utf8_to_utf16(msid + "-1000").c_str(), &alice), 0u);
  EXPECT_EQ(by_sid(nullptr, alice), me + "\\alice 1");
  std::string dom;
  EXPECT_EQ(by_name(nullptr, u"ALICE", &dom), msid + "-1000 1");
  EXPECT_EQ(dom, me);
  EXPECT_EQ(by_name(nullptr, plat_utf8_to_utf16(".\\staff").c_str()), msid + "-1001 4");
  EXPECT_EQ(by_name(nullptr, plat_utf8_to_utf16(me).c_str()), msid + " 3");

  // Too small: 122 with the sizes needed, buffers untouched.
  char16_t name[3] = {u'#', u'#', u'#'}, domain[64];
  uint32_t ns = 3, ds = 64, use = 0;
  EXPECT_EQ(plat_lookup_account_sid(nullptr, alice.data(), alice.size(), name, &ns, domain, &ds, &use),
            PLAT_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(ns, 6u);
  EXPECT_EQ(ds, me.size() + 1);
  EXPECT_EQ(name[0], u'#');
  ASSERT_EQ(plat_account_delete(nullptr, "alice"), 0u);
  EXPECT_EQ(by_sid(nullptr, alice), "1332");
}

TEST_F(Accounts, RemoteLookupsPresentTheThreadsCredentials) {
  ASSERT_EQ(plat_account_set("127.0.0.2", "reader", "pw", nullptr, nullptr), 0u);
  ASSERT_EQ(plat_account_set("127.0.0.3", "reader", "other", "CORP", nullptr), 0u);
  const std::string sid2 = account_sid("127.0.0.2", "reader");
  const std::string sid3 = account_sid("127.0.0.3", "reader");
  ASSERT_FALSE(sid2.empty());
  EXPECT_NE(sid2, sid3) << "each machine has its own SID";
  const std::vector<uint8_t> b2 = bin(plat_utf8_to_utf16(sid2).c_str());

  plat_revert_to_self();
  EXPECT_EQ(by_sid("127.0.0.2", b2), "5") << "no credentials";
  EXPECT_EQ(by_sid("127.0.0.9", b2), "53") << "no such host";
  impersonate(u"reader", u".", u"wrong");
  EXPECT_EQ(by_sid("127.0.0.2", b2), "1326");
  impersonate(u"reader", u"127.0.0.2", u"pw");
  EXPECT_EQ(by_sid("\\\\127.0.0.2", b2), "127.0.0.2\\reader 1");
  EXPECT_EQ(by_name("127.0.0.2", u"127.0.0.2\\reader"), sid2 + " 1");
  EXPECT_EQ(by_sid("127.0.0.3", b2), "1326") << "the other host has another password";
  impersonate(u"reader", u"CORP", u"other");
  EXPECT_EQ(by_sid("127.0.0.3", b2), "1332") << "host 3 does not know host 2's account";
  std::string dom;
  EXPECT_EQ(by_name("127.0.0.3", u"CORP\\reader", &dom), sid3 + " 1");
  EXPECT_EQ(dom, "CORP");

  // The remote registry admits the same credentials.
  plat_hkey h = nullptr;
  EXPECT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &h), 1326);
  plat_revert_to_self();
  EXPECT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &h), 5);
  impersonate(u"reader", u".", u"pw");
  ASSERT_EQ(plat_reg_connect_registry("127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &h), 0);
  plat_reg_close_key(h);
  // The administrator's way in needs no credentials.
  plat_revert_to_self();
  ASSERT_EQ(plat_reg_open_machine_hive("127.0.0.2", &h), 0);
  plat_reg_close_key(h);
}

}  // namespace

namespace {

// The raw value of an account key of a machine's registry, or "<missing>".
std::string account_value(const char *machine, const std::string &user, const char *name) {
  plat_hkey hive = nullptr, key = nullptr;
  std::string out = "<missing>";
  if (plat_reg_open_machine_hive(machine, &hive) != PLAT_REG_OK) return out;
  if (plat_reg_open_key(hive, ("SAM\\Accounts\\" + user).c_str(), PLAT_KEY_READ, &key) == PLAT_REG_OK) {
    uint32_t type = 0, size = 0;
    if (plat_reg_query_value(key, name, &type, nullptr, &size) == PLAT_REG_OK) {
      out.assign(size, '\0');
      plat_reg_query_value(key, name, &type, out.data(), &size);
      out.resize(out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
    }
    plat_reg_close_key(key);
  }
  plat_reg_close_key(hive);
  return out;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Accounts, PasswordsAreStoredAsSaltedVerifiers) {
  const char kSecret[] = "Tr0ub4dor&3-unique";
  ASSERT_EQ(plat_account_set("127.0.0.2", "alice", kSecret, nullptr, nullptr), 0u);
  ASSERT_EQ(plat_account_set("127.0.0.2", "bob", kSecret, nullptr, nullptr), 0u);
  // Accounts that are not users, given a password all the same.
  ASSERT_EQ(plat_account_set("127.0.0.2", "staff", kSecret, nullptr, nullptr, PLAT_SID_TYPE_GROUP), 0u);
  ASSERT_EQ(plat_account_set("127.0.0.2", "admins", kSecret, nullptr, nullptr, PLAT_SID_TYPE_ALIAS), 0u);
  const std::string a = account_value("127.0.0.2", "alice", "PasswordHash");
  const std::string b = account_value("127.0.0.2", "bob", "PasswordHash");
  EXPECT_EQ(a.rfind("pbkdf2-sha256$600000$", 0), 0u) << a;
  EXPECT_NE(a, b) << "each account gets its own salt";
  EXPECT_EQ(account_value("127.0.0.2", "alice", "Password"), "<missing>");
  EXPECT_EQ(file_bytes(root + "/hosts/127.0.0.2/registry.db").find(kSecret), std::string::npos);
  struct {
    const char *user, *password;
    uint32_t code;
  } cases[] = {
      {"alice", kSecret, 0},
      {"ALICE", kSecret, 0},
      {"alice", "Tr0ub4dor&3-uniquE", 1326},
      {"alice", "Tr0ub4dor&3-uniqu", 1326},
      {"alice", "", 1326},
      {"bob", kSecret, 0},
      {"staff", kSecret, 1326},
      {"admins", kSecret, 1326},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat_account_check("127.0.0.2", c.user, nullptr, c.password), c.code)
        << c.user << " " << c.password;
  // Changing the password replaces the verifier.
  ASSERT_EQ(plat_account_set("127.0.0.2", "alice", "new", nullptr, nullptr), 0u);
  EXPECT_EQ(plat_account_check("127.0.0.2", "alice", nullptr, kSecret), 1326u);
  EXPECT_EQ(plat_account_check("127.0.0.2", "alice", nullptr, "new"), 0u);
}

// A host reached by its literal IPv6 name accepts its address as the
// domain, as it does its literal name; another domain is refused.
TEST_F(Accounts, LiteralIpv6NameAndAddressNameOneHost) {
  fs::create_directories(root + "/hosts/::1");
  ASSERT_EQ(plat_account_set("::1", "carol", "pw", nullptr, nullptr), 0u);
  const struct {
    const char *machine, *domain;
    uint32_t code;
  } cases[] = {
      {"--1.ipv6-literal.net", "::1", 0},
      {"--1.ipv6-literal.net", "--1.IPV6-LITERAL.NET", 0},
      {"::1", "::1", 0},
      {"--1.ipv6-literal.net", "127.0.0.2", 1326},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plat_account_check(c.machine, "carol", c.domain, "pw"), c.code) << c.machine << " " << c.domain;
}

TEST_F(Accounts, ClearPasswordsOfAnOlderStoreAreRewrittenOnFirstRead) {
  // An account as stores made before verifiers kept it: the password in
  // the clear.
  plat_hkey hive = nullptr, key = nullptr;
  ASSERT_EQ(plat_reg_open_machine_hive("127.0.0.3", &hive), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_create_key(hive, "SAM\\Accounts\\old", PLAT_KEY_ALL_ACCESS, &key, nullptr),
            PLAT_REG_OK);
  const char pw[] = "legacy-pass";
  ASSERT_EQ(plat_reg_set_value(key, "Password", PLAT_REG_SZ, pw, sizeof pw), PLAT_REG_OK);
  plat_reg_close_key(key);
  plat_reg_close_key(hive);
  EXPECT_EQ(plat_account_check("127.0.0.3", "old", nullptr, "wrong"), 1326u);
  EXPECT_EQ(account_value("127.0.0.3", "old", "Password"), "<missing>");
  EXPECT_EQ(account_value("127.0.0.3", "old", "PasswordHash").rfind("pbkdf2-sha256$", 0), 0u);
  EXPECT_EQ(plat_account_check("127.0.0.3", "old", nullptr, pw), 0u);
}
