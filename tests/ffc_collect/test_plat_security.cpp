// Logon, per-thread impersonation and the share access check of the
// platform layer, on a temporary machine root with remote hosts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "kobj/plat_winerr.h"
#include "security/plat_security.h"

namespace fs = std::filesystem;

namespace {

struct security : ::testing::Test {
  std::string root;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-sec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    fs::create_directories(root + "/hosts/127.0.0.2/shares/logs/app");
    fs::create_directories(root + "/hosts/127.0.0.2/c");
    fs::create_directories(root + "/hosts/127.0.0.3/shares/open");
  }
  void TearDown() override {
    plat_revert_to_self();
    fs::remove_all(root);
  }
  plat_handle logon(const char16_t *user, const char16_t *domain, const char16_t *password) {
    plat_handle t = nullptr;
    EXPECT_EQ(plat_logon_user(user, domain, password, PLAT_LOGON32_LOGON_NEW_CREDENTIALS,
                              PLAT_LOGON32_PROVIDER_DEFAULT, &t),
              0u);
    return t;
  }
};

TEST_F(security, ShareAccessFollowsTheHostsAccounts) {
  ASSERT_EQ(plat_account_set("127.0.0.2", "reader", "pw1", "CORP", nullptr), 0u);
  ASSERT_EQ(plat_account_set("127.0.0.2", "limited", "pw2", nullptr, "c$;IPC$"), 0u);
  struct {
    const char *what;
    const char16_t *user, *domain, *password;  // null user: no impersonation
    const char *path;
    uint32_t code;
  } cases[] = {
      {"local native path", nullptr, nullptr, nullptr, "/var/log", 0},
      {"unknown host", u"reader", u"127.0.0.9", u"pw1", "\\\\127.0.0.9\\logs\\app", 53},
      {"unknown share", u"reader", u"127.0.0.2", u"pw1", "\\\\127.0.0.2\\nothere\\x", 67},
      {"no credentials", nullptr, nullptr, nullptr, "\\\\127.0.0.2\\logs\\app", 5},
      {"wrong password", u"reader", u"127.0.0.2", u"pw", "\\\\127.0.0.2\\logs\\app", 1326},
      {"unknown user", u"writer", u"127.0.0.2", u"pw1", "\\\\127.0.0.2\\logs\\app", 1326},
      {"foreign domain", u"reader", u"OTHER", u"pw1", "\\\\127.0.0.2\\logs\\app", 1326},
      {"host as domain", u"reader", u"127.0.0.2", u"pw1", "\\\\127.0.0.2\\logs\\app", 0},
      {"account's domain, any case, forward slashes", u"READER", u"corp", u"pw1",
       "//127.0.0.2/LOGS/app", 0},
      {"share outside the account's list", u"limited", u".", u"pw2", "\\\\127.0.0.2\\logs\\app", 5},
      {"administrative share in the list", u"limited", u".", u"pw2", "\\\\127.0.0.2\\C$\\Windows", 0},
      {"a host without accounts admits everyone", nullptr, nullptr, nullptr,
       "\\\\127.0.0.3\\open", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    plat_revert_to_self();
    plat_handle t = nullptr;
    if (c.user != nullptr) {
      t = logon(c.user, c.domain, c.password);
      ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
      plat_close_handle(t);  // the thread keeps the credentials
    }
    EXPECT_EQ(plat_check_share_access(c.path), c.code);
  }
  EXPECT_FALSE(fs::exists(root + "/hosts/127.0.0.3/registry.db"))
      << "checking a host does not create its store";
}

TEST_F(security, ImpersonationIsPerThreadAndReverts) {
  ASSERT_EQ(plat_account_set("127.0.0.2", "reader", "pw1", nullptr, nullptr), 0u);
  plat_handle t = logon(u"reader", u"127.0.0.2", u"pw1");
  ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
  std::string user;
  EXPECT_TRUE(plat_thread_is_impersonating(&user, nullptr));
  EXPECT_EQ(user, "reader");
  EXPECT_EQ(plat_check_share_access("\\\\127.0.0.2\\logs"), 0u);
  uint32_t other = 0;
  std::thread([&] { other = plat_check_share_access("\\\\127.0.0.2\\logs"); }).join();
  EXPECT_EQ(other, PLAT_ERROR_ACCESS_DENIED) << "another thread keeps the process identity";
  EXPECT_EQ(plat_revert_to_self(), 0u);
  EXPECT_FALSE(plat_thread_is_impersonating(nullptr, nullptr));
  EXPECT_EQ(plat_check_share_access("\\\\127.0.0.2\\logs"), PLAT_ERROR_ACCESS_DENIED);
  plat_close_handle(t);
}

TEST_F(security, LogonArguments) {
  plat_handle t = nullptr;
  EXPECT_EQ(plat_logon_user(u"", nullptr, nullptr, 9, 0, &t), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_logon_user(u"u", nullptr, nullptr, 9, 3, &t), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat_logon_user(u"u", nullptr, nullptr, 5, 0, &t), PLAT_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(t, nullptr);
  // New credentials are not validated; interactive logons are, against
  // the local machine's accounts.
  EXPECT_EQ(plat_logon_user(u"ghost", u"X", u"pw", 9, 0, &t), 0u);
  plat_close_handle(t);
  EXPECT_EQ(plat_logon_user(u"ghost", u".", u"pw", 2, 0, &t), PLAT_ERROR_LOGON_FAILURE);
  ASSERT_EQ(plat_account_set(nullptr, "ghost", "pw", nullptr, nullptr), 0u);
  EXPECT_EQ(plat_logon_user(u"ghost", u".", u"pw", 2, 0, &t), 0u);
  plat_close_handle(t);
  EXPECT_EQ(plat_impersonate_logged_on_user(nullptr), PLAT_ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat_account_delete(nullptr, "ghost"), 0u);
  EXPECT_EQ(plat_logon_user(u"ghost", u".", u"pw", 2, 0, &t), PLAT_ERROR_LOGON_FAILURE);
}

}  // namespace
