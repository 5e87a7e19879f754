// cvsys init --windows-version, cvsys eventlog (classic logs) and cvsys
// account, run as real processes against temporary machine roots.
#include <filesystem>

#include "cvsys_run.h"
#include "eventlog/plat_eventlog.h"
#include "kobj/plat_winerr.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"

namespace fs = std::filesystem;

namespace {

const char kEventLog[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

TEST_F(CvsysRoot, InitWithAClassicWindowsVersionKeepsEvtLogs) {
  ok({"init", "--windows-version", "5.2"});
  EXPECT_EQ(reg_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion"), "5.2");
  EXPECT_EQ(reg_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber"), "3790");
  const struct {
    const char *log, *file;
  } logs[] = {{"Application", "AppEvent.Evt"}, {"System", "SysEvent.Evt"}, {"Security", "SecEvent.Evt"}};
  for (const auto &l : logs) {
    EXPECT_EQ(reg_text(std::string(kEventLog) + l.log, "File"),
              std::string("%SystemRoot%\\System32\\config\\") + l.file);
    EXPECT_FALSE(reg_key_exists(std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\") + l.log));
  }
  EXPECT_TRUE(fs::is_directory(root_ + "/c/Windows/System32/config"));
  EXPECT_FALSE(fs::exists(root_ + "/c/Windows/System32/winevt"));
  cvsys_result r = run({"init", "--windows-version", "4.0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unknown Windows version '4.0'"), std::string::npos) << r.err;
}

TEST_F(CvsysRoot, EventlogWriteQueryAndClear) {
  ok({"init", "--windows-version", "5.2"});
  ok({"eventlog", "write", "/L", "System", "/SO", "Service Control Manager", "/T", "ERROR", "/ID", "7000",
      "/D", "The service failed", "/STR", "second", "/CAT", "3", "/DATA", "01 0a FF", "/SID", "S-1-5-18",
      "/TIME", "1300000000"});
  ok({"eventlog", "write", "/L", "System", "/SO", "Src", "/T", "information", "/ID", "0x40001b7b", "/TIME",
      "1300000061"});
  cvsys_result r = run({"eventlog", "query", "System"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Record 1  2011-03-13T07:06:40Z  Error  Source: Service Control Manager  Event ID: 7000  Category: 3\n"
            "  Computer: " + plat_machine_name(nullptr) + "  User: S-1-5-18  Full ID: 0x00001B58\n"
            "  String 1: The service failed\n"
            "  String 2: second\n"
            "  Data: 01 0A FF\n"
            "Record 2  2011-03-13T07:07:41Z  Information  Source: Src  Event ID: 7035  Category: 0\n"
            "  Computer: " + plat_machine_name(nullptr) + "  User: -  Full ID: 0x40001B7B\n");
  r = run({"eventlog", "query", "System", "/RD", "/C", "1"});
  EXPECT_EQ(r.out.rfind("Record 2 ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Record 1"), std::string::npos) << r.out;

  struct {
    std::vector<std::string> args;
    const char *error;
  } bad[] = {
      {{"eventlog", "write", "/L", "System", "/SO", "x", "/T", "ERROR"}, "/ID are required"},
      {{"eventlog", "write", "/L", "System", "/SO", "x", "/T", "LOUD", "/ID", "1"}, "unknown event type"},
      {{"eventlog", "write", "/L", "System", "/SO", "x", "/T", "ERROR", "/ID", "1", "/SID", "S-1"}, "bad SID"},
      {{"eventlog", "write", "/L", "System", "/SO", "x", "/T", "ERROR", "/ID", "1", "/DATA", "0g"}, "bad data"},
      {{"eventlog", "write", "/L", "System", "/SO", "x", "/T", "ERROR", "/ID", "-1"}, "bad event id"},
      {{"eventlog", "tail", "System"}, "unknown eventlog command"},
  };
  for (const auto &b : bad) {
    r = run(b.args);
    EXPECT_EQ(r.code, 1) << b.error;
    EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
  }

  ok({"eventlog", "clear", "System", "/BACKUP", "C:\\sys.bak"});
  r = run({"eventlog", "query", "System"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(root_ + "/c/sys.bak"));
  r = run({"eventlog", "clear", "System", "/BACKUP", "C:\\sys.bak"});
  EXPECT_EQ(r.code, 1) << "the backup exists";
}

TEST_F(CvsysRoot, AccountsOfTheMachineAndOfAHost) {
  ok({"init"});
  cvsys_result r = run({"account", "add", "alice", "/DOMAIN", "CORP"}, "s3cret\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(plat_account_check(nullptr, "alice", "CORP", "s3cret"), 0u);
  ok({"host", "add", "127.0.0.2"});
  r = run({"account", "add", "ops", "/TYPE", "user", "/S", "127.0.0.2"}, "pw\n");
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"account", "add", "admins", "/TYPE", "alias", "/S", "127.0.0.2"}, "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(plat_account_check("127.0.0.2", "ops", nullptr, "pw"), 0u);

  r = run({"account", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<plat_account_info> local;
  ASSERT_EQ(plat_account_list(nullptr, &local), 0u);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(r.out, "CORP\\alice\t" + local[0].sid + "\tuser\n");
  r = run({"account", "list", "/S", "127.0.0.2"});
  EXPECT_NE(r.out.find("127.0.0.2\\admins\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\talias\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("127.0.0.2\\ops\tS-1-5-21-"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pw"), std::string::npos);

  // The host now keeps accounts; cvsys still administers it directly.
  ok({"reg", "query", "\\\\127.0.0.2\\HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"});
  ok({"eventlog", "write", "/L", "Application", "/SO", "App", "/T", "WARNING", "/ID", "5", "/S", "127.0.0.2"});

  ok({"account", "delete", "ops", "/S", "127.0.0.2"});
  EXPECT_EQ(plat_account_check("127.0.0.2", "ops", nullptr, "pw"), PLAT_ERROR_LOGON_FAILURE);
  r = run({"account", "delete", "ops", "/S", "127.0.0.2"});
  EXPECT_EQ(r.code, 1);
  r = run({"account", "add", "x", "/TYPE", "wizard"}, "\n");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
