// Message files of event sources on a machine root: module sets from the
// EventLog keys, formatting, fallbacks and parameter expansion, with
// message DLLs built by MinGW.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cvsys_run.h"
#include "elc_hosts.h"
#include "elc_msgfile.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"

namespace fs = std::filesystem;

namespace {

// Builds message compiler source in which each message is an English (0x409) entry closed by a
// line holding a single dot.
std::string mc(const std::map<int, std::string> &messages) {
  std::string s = "MessageIdTypedef=DWORD\nLanguageNames=(English=0x409:MSG00409)\n";
  for (const auto &[id, text] : messages)
    s += "MessageId=" + std::to_string(id) + "\nLanguage=English\n" + text + "\n.\n";
  return s;
}

// Fixture with a machine root at Windows version 5.2, three message DLLs in System32, one file
// that is not a module, and two EventLog source keys. The local host is bound by the end of SetUp,
// and every test formats through h.
struct elc_msgfile : CvsysRoot {
  host_entry *h = nullptr;
  std::string sys32;

  void SetUp() override {
    CvsysRoot::SetUp();
    // The message DLLs are built with MinGW, so without it there is nothing to test.
    if (!pe_fixture::have_mingw()) GTEST_SKIP() << "MinGW tools are not installed";
    ok({"init", "--windows-version", "5.2"});
    sys32 = root_ + "/c/Windows/System32";
    fs::create_directories(sys32);
    const std::string work = base_ + "/dll";
    fs::create_directories(work);
    struct dll {
      const char *name;
      std::map<int, std::string> messages;
    } dlls[] = {
        {"first", {{1, "Only in the first"}}},
        {"second", {{2, "Service %1 entered the %2 state."}, {3, "Three %1 %2 %3"}, {7, "Disk category  "}}},
        {"params", {{100, "ONLINE"}, {5, "five"}}},
    };
    // The DLLs are copied under lowercase names, but the source key names First.dll and
    // %systemroot%\system32\second.dll. Finding message 1 in first.dll therefore needs the lookup
    // to ignore case.
    for (const dll &d : dlls) {
      const std::string built = pe_fixture::build_message_dll(work, d.name, mc(d.messages), true);
      ASSERT_FALSE(built.empty()) << d.name;
      fs::copy_file(built, sys32 + "/" + d.name + ".dll");
    }
    // 300 bytes of 'Z': a file with the module's name that is not a PE image.
    pe_fixture::write_file(sys32 + "/notpe.dll", std::vector<uint8_t>(300, 'Z'));
    // Order matters: notpe.dll and MISSING.dll come first and must be passed over. Blanks around
    // the semicolons must be tolerated.
    source("Application\\Svc",
           {{"EventMessageFile",
             "%SystemRoot%\\System32\\notpe.dll; %SystemRoot%\\System32\\MISSING.dll;"
             "%SystemRoot%\\System32\\First.dll ;%systemroot%\\system32\\second.dll"},
            {"ParameterMessageFile", "%SystemRoot%\\System32\\params.dll"}});
    // A source key with no message file values at all.
    source("Application\\Bare", {});

    elc_config::source_config_list list;
    list.add_elem()->set_source_id("local");
    std::map<std::string, std::string> errors;
    // The local source must be configured before elc_find_host can return it, and bound before any
    // formatting.
    ASSERT_TRUE(elc_process_sources(list, &errors));
    h = elc_find_host("local");
    ASSERT_NE(h, nullptr);
    bool wide = false;
    ASSERT_EQ(do_bind(h, &wide), 0);
  }

  // Creates the source's key under EventLog and stores each value as REG_EXPAND_SZ, with a size
  // that counts the terminating NUL.
  void source(const std::string &path, const std::map<std::string, std::string> &values) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + path;
    plat_hkey k = nullptr;
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_ALL_ACCESS, &k,
                                  nullptr),
              0);
    for (const auto &[name, text] : values)
      plat_reg_set_value(k, name.c_str(), PLAT_REG_EXPAND_SZ, text.c_str(),
                         static_cast<uint32_t>(text.size() + 1));
    plat_reg_close_key(k);
  }
};

// The modules are tried in order; files that are missing or not modules
// are left out and the others still serve.
TEST_F(elc_msgfile, FormatsFromTheSourcesModules) {
  std::string out;
  EXPECT_EQ(elc_format_message(h, "Application\\Svc", 1, nullptr, &out), 0);
  // The trailing newline comes from the message text as compiled, not from the caller.
  EXPECT_EQ(out, "Only in the first\n");
  const std::vector<std::string> args = {"Spooler", "running"};
  EXPECT_EQ(elc_format_message(h, "Application\\Svc", 2, &args, &out), 0);
  EXPECT_EQ(out, "Service Spooler entered the running state.\n");
  // Without strings, the inserts are left in the text as written.
  EXPECT_EQ(elc_format_message(h, "Application\\Svc", 2, nullptr, &out), 0);
  EXPECT_EQ(out, "Service %1 entered the %2 state.\n");
  EXPECT_EQ(elc_format_message(h, "Application\\Svc", 99, nullptr, &out), ELC_ERR_MSG_NOT_FOUND);
  // More inserts than strings: not formatted (the caller falls back).
  const std::vector<std::string> one = {"a"};
  // Message 3 has three inserts but only one string is given.
  const int rc = elc_format_message(h, "Application\\Svc", 3, &one, &out);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(elc_error_is_non_fatal(rc)) << rc;
  // Categories fall back to the message files; trailing blanks go.
  EXPECT_EQ(elc_format_category(h, "Application\\Svc", 7, &out), 0);
  EXPECT_EQ(out, "Disk category");
  // A source without files, and one without a key, are non-fatal.
  EXPECT_TRUE(elc_error_is_non_fatal(elc_format_message(h, "Application\\Bare", 1, nullptr, &out)));
  EXPECT_TRUE(elc_error_is_non_fatal(elc_format_message(h, "Application\\Nobody", 1, nullptr, &out)));
}

// Given the strings one, two and three, %1 and %3 are replaced and %%100 becomes params.dll's
// "ONLINE\n". %%1234 has no parameter message and stays. %5 is past the strings but matches
// parameter message 5, giving "five\n". %7 and %0 stay as written.
TEST_F(elc_msgfile, ExpandsReferences) {
  cvsys_result r = run({"account", "add", "operator"}, "pw\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string sid = r.out.substr(r.out.find("(S-") + 1, r.out.find(')') - r.out.find("(S-") - 1);
  const std::vector<std::string> strings = {"one", "two", "three"};
  struct row {
    std::string in, out;
  } rows[] = {
      {"plain text", "plain text"},
      {"%1-%3 %%100 %%1234 %5 %7 %0", "one-three ONLINE\n %%1234 five\n %7 %0"},
      {"who: %{" + sid + "} bad: %{S-x}", ""},  // checked below
      {"100% sure %x %", "100% sure %x %"},
  };
  for (row &rw : rows) {
    SCOPED_TRACE(rw.in);
    std::string out;
    EXPECT_EQ(elc_expand_param(rw.in, strings, h, "Application\\Svc", &out), 0);
    if (rw.in.find("who:") == 0) {
      // The known SID becomes a name ending in \operator, while the malformed one is written as
      // S-x without its %{ }.
      EXPECT_NE(out.find("\\operator bad: S-x"), std::string::npos) << out;
      EXPECT_EQ(out.find("S-1-"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, rw.out);
    }
  }
  // The output holds at most 63,999 units.
  std::string out;
  // Three copies of 30,000 units make 90,000, which is cut to 63,999.
  EXPECT_EQ(elc_expand_param("%1%1%1", {std::string(30000, 'q')}, h, "Application\\Svc", &out), 0);
  EXPECT_EQ(out.size(), 63999u);
}

}  // namespace
