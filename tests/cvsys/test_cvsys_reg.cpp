// cvsys reg: add, query, delete of every value type, .reg round trips
// between machine roots, and the errors.
#include <filesystem>

#include "cvsys_run.h"

namespace fs = std::filesystem;

namespace {

const char kKey[] = "HKLM\\SOFTWARE\\Test";

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

TEST_F(CvsysRoot, ExportImportExportGivesIdenticalFiles) {
  ok({"init"});
  // Values of every type next to what init made, including text that is
  // not ASCII and names that need escaping.
  ok({"reg", "add", kKey, "/v", "text", "/d", "Z\xC3\xBCrich \"quoted\" C:\\dir"});
  ok({"reg", "add", kKey, "/ve", "/d", "default"});
  ok({"reg", "add", kKey, "/v", "na\"me\\x", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"});
  ok({"reg", "add", kKey, "/v", "list", "/t", "REG_MULTI_SZ", "/d", "one\\0two\\0\xC3\xA9"});
  ok({"reg", "add", kKey, "/v", "bin", "/t", "REG_BINARY", "/d", "00ff10"});
  ok({"reg", "add", kKey, "/v", "dw", "/t", "REG_DWORD", "/d", "0xdeadbeef"});
  ok({"reg", "add", kKey, "/v", "qw", "/t", "REG_QWORD", "/d", "0x123456789"});
  ok({"reg", "add", kKey, "/v", "none", "/t", "REG_NONE"});
  ok({"reg", "add", "HKLM\\SOFTWARE\\Test\\Empty\\Leaf"});

  for (bool v5 : {true, false}) {
    SCOPED_TRACE(v5 ? "version 5" : "REGEDIT4");
    std::string tag = v5 ? "5" : "4";
    std::string first = base_ + "/first" + tag + ".reg", second = base_ + "/second" + tag + ".reg";
    std::string fresh = base_ + "/fresh" + tag;
    std::vector<std::string> export_first{"reg", "export", "HKLM", first};
    std::vector<std::string> export_second{"--root", fresh, "reg", "export", "HKLM", second};
    if (!v5) {
      export_first.push_back("/reg4");
      export_second.push_back("/reg4");
    }
    ok(export_first);
    cvsys_result r = run_plain({"--root", fresh, "reg", "import", first});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    r = run_plain(export_second);
    ASSERT_EQ(r.code, 0) << r.err;

    std::string a = read_file(first);
    EXPECT_EQ(a, read_file(second));
    if (v5) {
      EXPECT_EQ(a.substr(0, 2), "\xFF\xFE");
    } else {
      EXPECT_EQ(a.rfind("REGEDIT4\r\n", 0), 0u);
      EXPECT_NE(a.find("\"ProductName\"="), std::string::npos);
      EXPECT_NE(a.find("\"dw\"=dword:deadbeef"), std::string::npos);
      EXPECT_NE(a.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Empty\\Leaf]"), std::string::npos);
    }
  }
}

TEST_F(CvsysRoot, AddQueryDeleteEachType) {
  ok({"init"});
  const struct {
    const char *type;
    const char *data;
    const char *shown;  // as the query shows it
    uint32_t stored_type;
    std::vector<uint8_t> stored;
  } cases[] = {
      {"REG_SZ", "hello world", "hello world", PLAT_REG_SZ, bytes(std::string("hello world\0", 12))},
      {"REG_SZ", "", "", PLAT_REG_SZ, {0}},
      {"reg_expand_sz", "%SystemRoot%\\x", "%SystemRoot%\\x", PLAT_REG_EXPAND_SZ,
       bytes(std::string("%SystemRoot%\\x\0", 15))},
      {"REG_MULTI_SZ", "a\\0b c\\0d", "a\\0b c\\0d", PLAT_REG_MULTI_SZ,
       bytes(std::string("a\0b c\0d\0\0", 9))},
      {"REG_MULTI_SZ", "a\\0b\\0", "a\\0b", PLAT_REG_MULTI_SZ, bytes(std::string("a\0b\0\0", 5))},
      {"REG_BINARY", "00FFa1", "00FFA1", PLAT_REG_BINARY, {0x00, 0xFF, 0xA1}},
      {"REG_DWORD", "0x1F", "0x1f", PLAT_REG_DWORD, {0x1F, 0, 0, 0}},
      {"REG_DWORD", "4294967295", "0xffffffff", PLAT_REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"REG_DWORD", "0", "0x0", PLAT_REG_DWORD, {0, 0, 0, 0}},
      {"REG_QWORD", "0x100000002", "0x100000002", PLAT_REG_QWORD, {2, 0, 0, 0, 1, 0, 0, 0}},
      {"REG_QWORD", "18446744073709551615", "0xffffffffffffffff", PLAT_REG_QWORD,
       std::vector<uint8_t>(8, 0xFF)},
      {"REG_NONE", "", "", PLAT_REG_NONE, {}},
      {"REG_NONE", "0102", "0102", PLAT_REG_NONE, {1, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    cvsys_result r = run({"reg", "add", kKey, "/v", "Val", "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(reg_read("SOFTWARE\\Test", "Val", &type, &data));
    EXPECT_EQ(type, c.stored_type);
    EXPECT_EQ(data, c.stored);

    r = run({"reg", "query", kKey, "/v", "val"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string type_name = c.type;
    for (char &ch : type_name) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(r.out, std::string("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Test\n    val    ") + type_name +
                         "    " + c.shown + "\n\n");

    r = run({"reg", "delete", kKey, "/v", "Val", "/f"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(reg_read("SOFTWARE\\Test", "Val", &type, &data));
    r = run({"reg", "query", kKey, "/v", "Val"});
    EXPECT_EQ(r.code, 1);
  }

  // A custom list separator.
  ok({"reg", "add", kKey, "/v", "list", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "x,y\\0z"});
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "list"), std::string("x\0y\\0z\0", 7));
}

TEST_F(CvsysRoot, QueryLayoutSearchAndBulkDeletes) {
  ok({"init"});
  ok({"reg", "add", kKey, "/v", "a", "/d", "x"});
  ok({"reg", "add", kKey, "/ve", "/d", "dflt"});
  ok({"reg", "add", "HKLM\\SOFTWARE\\Test\\Sub", "/v", "A", "/t", "REG_DWORD", "/d", "2"});
  ok({"reg", "add", "HKLM\\SOFTWARE\\Test\\Zed"});

  cvsys_result r = run({"reg", "query", "hklm\\software\\test"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\software\\test\n"
            "    a    REG_SZ    x\n"
            "    (Default)    REG_SZ    dflt\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\software\\test\\Sub\n"
            "HKEY_LOCAL_MACHINE\\software\\test\\Zed\n");

  r = run({"reg", "query", kKey, "/s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Test\n"
            "    a    REG_SZ    x\n"
            "    (Default)    REG_SZ    dflt\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub\n"
            "    A    REG_DWORD    0x2\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Zed\n"
            "\n");

  r = run({"reg", "query", kKey, "/v", "a", "/s"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Test\n"
            "    a    REG_SZ    x\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub\n"
            "    A    REG_DWORD    0x2\n"
            "\n"
            "End of search: 2 match(es) found.\n");
  r = run({"reg", "query", kKey, "/ve"});
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Test\n    (Default)    REG_SZ    dflt\n\n");

  // /va empties the key's values but keeps its subkeys; a key delete takes
  // the whole tree.
  ok({"reg", "delete", kKey, "/va", "/f"});
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "a"), "<missing>");
  EXPECT_EQ(reg_text("SOFTWARE\\Test", ""), "<missing>");
  uint32_t type = 0;
  std::vector<uint8_t> data;
  EXPECT_TRUE(reg_read("SOFTWARE\\Test\\Sub", "A", &type, &data));
  ok({"reg", "delete", kKey, "/f"});
  EXPECT_FALSE(reg_key_exists("SOFTWARE\\Test"));
  EXPECT_TRUE(reg_key_exists("SOFTWARE\\Corvane"));
}

TEST_F(CvsysRoot, OverwriteAndDeleteAskWithoutF) {
  ok({"init"});
  ok({"reg", "add", kKey, "/v", "a", "/d", "old"});

  cvsys_result r = run({"reg", "add", kKey, "/v", "a", "/d", "new"}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Value a exists, overwrite (Yes/No)?"), std::string::npos) << r.out;
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "a"), "old");
  r = run({"reg", "add", kKey, "/v", "a", "/d", "new"}, "");  // no answer at all
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "a"), "old");
  r = run({"reg", "add", kKey, "/v", "a", "/d", "new"}, "yes\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "a"), "new");

  r = run({"reg", "delete", kKey}, "no\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(reg_key_exists("SOFTWARE\\Test"));
  r = run({"reg", "delete", kKey, "/v", "a"}, "y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(reg_text("SOFTWARE\\Test", "a"), "<missing>");
}

TEST_F(CvsysRoot, ErrorsAreClearAndChangeNothing) {
  // Before init: every command but init and import needs the root.
  std::string missing = "machine root " + root_ + " does not exist; run cvsys init";
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"reg", "query", "HKLM"},
           {"reg", "add", kKey, "/v", "a", "/d", "x"},
           {"reg", "export", "HKLM", base_ + "/x.reg"},
           {"host", "add", "127.0.0.2"}}) {
    cvsys_result r = run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(root_));

  ok({"init"});
  write_file(base_ + "/bad.reg",
             "Windows Registry Editor Version 5.00\r\n"
             "\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n"
             "\"good\"=\"yes\"\r\n"
             "\"bad\"=dword:notahexnumber\r\n");
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"reg", "import", base_ + "/bad.reg"}, "bad.reg: line 5: "},
      {{"reg", "import", base_ + "/none.reg"}, "none.reg: no such file"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "abc"},
       "invalid data 'abc' for REG_DWORD"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
       "invalid data '4294967296' for REG_DWORD"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, "invalid data '-1' for REG_DWORD"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_QWORD", "/d", "0x"}, "invalid data '0x' for REG_QWORD"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_BINARY", "/d", "abc"},
       "invalid data 'abc' for REG_BINARY"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_BINARY", "/d", "zz"}, "invalid data 'zz' for REG_BINARY"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
       "an empty string cannot be part of a REG_MULTI_SZ list"},
      {{"reg", "add", kKey, "/v", "n", "/t", "REG_LINK", "/d", "x"}, "unknown value type 'REG_LINK'"},
      {{"reg", "add", kKey, "/v", "n", "/ve"}, "exclude each other"},
      {{"reg", "add", kKey, "/v", "n", "/q"}, "invalid option '/q'"},
      {{"reg", "add", "HKLM", "/v", "n", "/d", "x"}, "a key below HKEY_LOCAL_MACHINE is needed"},
      {{"reg", "add", "HKCU\\Software\\x"}, "only HKEY_LOCAL_MACHINE (HKLM) exists"},
      {{"reg", "query", "SOFTWARE\\x"}, "invalid key name 'SOFTWARE\\x'"},
      {{"reg", "query", "HKLM\\SOFTWARE\\NoSuch"},
       "the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\NoSuch does not exist"},
      {{"reg", "query", "HKLM\\SOFTWARE\\Corvane", "/v", "nope"},
       "the value nope does not exist in HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane"},
      {{"reg", "delete", "HKLM\\SOFTWARE\\NoSuch", "/f"},
       "the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\NoSuch does not exist"},
      {{"reg", "delete", "HKLM\\SOFTWARE\\Corvane", "/v", "nope", "/f"}, "the value nope does not exist"},
      {{"reg", "export", "HKLM\\SOFTWARE\\NoSuch", base_ + "/x.reg"},
       "the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\NoSuch does not exist"},
      {{"reg", "export", "HKLM\\SOFTWARE", base_ + "/no/such/dir/x.reg"}, "cannot write"},
      {{"reg", "query"}, "missing argument"},
      {{"reg", "frob"}, "unknown reg command 'frob'"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"init", "--bogus"}, "unexpected argument '--bogus'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    cvsys_result r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("cvsys: ", 0), 0u) << r.err;
  }
  // The faulty import applied nothing, the faulty adds made nothing.
  EXPECT_FALSE(reg_key_exists("SOFTWARE\\Imported"));
  EXPECT_FALSE(reg_key_exists("SOFTWARE\\Test"));
  EXPECT_FALSE(reg_key_exists("SOFTWARE\\x"));
}

}  // namespace
