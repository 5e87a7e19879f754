// .reg files: export and import back, files as Windows writes them, and
// faulty files reported by line.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "reg_fixture.h"

namespace {

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// UTF-16LE with BOM of a UTF-8 text (characters of the BMP only).
std::string utf16_file(const std::string &utf8) {
  std::string out("\xFF\xFE", 2);
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    if (c >= 0xE0) {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      i += 3;
    } else if (c >= 0xC0) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      i += 2;
    } else {
      ++i;
    }
    out.push_back(static_cast<char>(cp & 0xFF));
    out.push_back(static_cast<char>(cp >> 8));
  }
  return out;
}

long import(const std::string &path, plat_reg_file_error *err = nullptr) {
  plat_reg_file_error local{};
  return plat_reg_import_file(path.c_str(), PLAT_HKEY_LOCAL_MACHINE, err ? err : &local);
}

void put(const char *path, const char *name, uint32_t type, const std::vector<uint8_t> &d) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, path, PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, name, type, d), PLAT_REG_OK);
  plat_reg_close_key(k);
}

RegValue get(const char *path, const char *name) {
  plat_hkey k = nullptr;
  RegValue v{0xFFFF, {}};
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, path, PLAT_KEY_READ, &k) != PLAT_REG_OK) return v;
  if (get_value(k, name, &v.type, &v.data) != PLAT_REG_OK) v.type = 0xFFFF;
  plat_reg_close_key(k);
  return v;
}

class RegRoundTrip : public RegRoot, public ::testing::WithParamInterface<bool> {};

TEST_P(RegRoundTrip, ExportThenImportIntoAFreshRootGivesTheSameTree) {
  const bool v5 = GetParam();
  std::vector<uint8_t> all(300);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const char *rt = "SOFTWARE\\RT";
  put(rt, "", PLAT_REG_SZ, sz("default text"));
  put(rt, "plain", PLAT_REG_SZ, sz("C:\\Program Files\\\"quoted\"\\"));
  put(rt, "Zürich ✓", PLAT_REG_SZ, sz("Grüße 𝄞 ✓"));
  put(rt, "a=b;c]\\\"d", PLAT_REG_SZ, sz("name with the format's special characters"));
  put(rt, "multiline", PLAT_REG_SZ, sz("line1\r\nline2"));
  put(rt, "no terminator", PLAT_REG_SZ, bytes("abc"));
  put(rt, "embedded nul", PLAT_REG_SZ, {'a', 0, 'b', 0});
  put(rt, "empty", PLAT_REG_SZ, sz(""));
  put(rt, "zero bytes", PLAT_REG_SZ, {});
  put(rt, "expand", PLAT_REG_EXPAND_SZ, sz("%SystemRoot%\\System32\\ü.dll"));
  put(rt, "binary", PLAT_REG_BINARY, all);
  put(rt, "empty binary", PLAT_REG_BINARY, {});
  put(rt, "dword", PLAT_REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE});
  put(rt, "short dword", PLAT_REG_DWORD, {1, 2});
  put(rt, "multi", PLAT_REG_MULTI_SZ, {'a', 0, 'G', 0xC3, 0xBC, 0, 0});
  put(rt, "qword", PLAT_REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80});
  put(rt, "none", PLAT_REG_NONE, {9, 8, 7});
  put(rt, "custom type", 0x20, {1});
  put(rt, "high type", 0xFFFF0000u, {2, 3});
  if (!v5) put(rt, "not utf-8", PLAT_REG_SZ, {0xFF, 0xFE, 'x', 0});  // 8-bit files keep any byte
  put("SOFTWARE\\RT\\Empty", "x", PLAT_REG_SZ, sz("y"));
  {
    plat_hkey k = nullptr;
    ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\RT\\Empty", PLAT_KEY_ALL_ACCESS, &k), PLAT_REG_OK);
    ASSERT_EQ(plat_reg_delete_value(k, "X"), PLAT_REG_OK);  // a key without values
    plat_reg_close_key(k);
  }
  put("SOFTWARE\\RT\\Deep\\Er\\Est", "leaf", PLAT_REG_DWORD, {0, 0, 0, 0});
  put("SOFTWARE\\RT\\Odd] Name-", "v", PLAT_REG_BINARY, {1});
  const RegDump before = dump(PLAT_HKEY_LOCAL_MACHINE, rt);
  ASSERT_EQ(before.size(), 6u);

  const std::string file = base_ + "/rt.reg";
  ASSERT_EQ(plat_reg_export(PLAT_HKEY_LOCAL_MACHINE, rt, file.c_str(), v5), PLAT_REG_OK);
  const std::string text = read_file(file);
  EXPECT_EQ(text.compare(0, 4, v5 ? std::string("\xFF\xFEW\0", 4) : std::string("REGE")), 0)
      << "UTF-16LE with BOM only in version 5 files";

  switch_root("fresh");
  plat_reg_file_error err{};
  ASSERT_EQ(import(file, &err), PLAT_REG_OK) << err.line << ": " << err.message;
  const RegDump after = dump(PLAT_HKEY_LOCAL_MACHINE, rt);
  EXPECT_EQ(after.size(), before.size());
  for (const auto &[key, values] : before) {
    ASSERT_EQ(after.count(key), 1u) << key;
    const auto &got = after.at(key);
    EXPECT_EQ(got.size(), values.size()) << key;
    for (const auto &[name, v] : values) {
      ASSERT_EQ(got.count(name), 1u) << key << " / " << name;
      EXPECT_EQ(got.at(name).type, v.type) << name;
      EXPECT_EQ(got.at(name).data, v.data) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothHeaders, RegRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Version5" : "Regedit4"; });

TEST_F(RegRoot, ExportedTextIsTheStandardFormat) {
  put("SOFTWARE\\G", "", PLAT_REG_SZ, sz("d"));
  put("SOFTWARE\\G", "a\\b", PLAT_REG_SZ, sz("say \"hi\""));
  put("SOFTWARE\\G", "n", PLAT_REG_DWORD, {0x2A, 0, 0, 0});
  put("SOFTWARE\\G", "m", PLAT_REG_MULTI_SZ, {'a', 0, 0});
  put("SOFTWARE\\G\\Sub", "b", PLAT_REG_BINARY, {0xAB, 1});
  const std::string body =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\G]\r\n"
      "@=\"d\"\r\n"
      "\"a\\\\b\"=\"say \\\"hi\\\"\"\r\n"
      "\"n\"=dword:0000002a\r\n";
  const std::string sub =
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\G\\Sub]\r\n"
      "\"b\"=hex:ab,01\r\n"
      "\r\n";
  const std::string f4 = base_ + "/g4.reg", f5 = base_ + "/g5.reg";
  ASSERT_EQ(plat_reg_export(PLAT_HKEY_LOCAL_MACHINE, "software\\g", f4.c_str(), false), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_export(PLAT_HKEY_LOCAL_MACHINE, "software\\g", f5.c_str(), true), PLAT_REG_OK);
  EXPECT_EQ(read_file(f4), "REGEDIT4\r\n\r\n" + body + "\"m\"=hex(7):61,00,00\r\n" + sub);
  // Version 5: UTF-16LE with BOM; multi-string data in UTF-16 as well.
  EXPECT_EQ(read_file(f5), utf16_file("Windows Registry Editor Version 5.00\r\n\r\n" + body +
                                      "\"m\"=hex(7):61,00,00,00,00,00\r\n" + sub));
  struct stat st;
  ASSERT_EQ(stat(f4.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // exports can carry secrets

  EXPECT_EQ(plat_reg_export(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", f4.c_str(), false), PLAT_REG_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegRoot, LongBinaryLinesAreContinued) {
  put("SOFTWARE\\W", "blob", PLAT_REG_BINARY, std::vector<uint8_t>(100, 0x5A));
  const std::string f = base_ + "/w.reg";
  ASSERT_EQ(plat_reg_export(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\W", f.c_str(), false), PLAT_REG_OK);
  std::istringstream in(read_file(f));
  std::string line;
  int continued = 0;
  while (std::getline(in, line)) {
    EXPECT_LE(line.size(), 81u);  // 80 columns and the CR
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\\r") == 0) ++continued;
  }
  EXPECT_GE(continued, 3);
}

TEST_F(RegRoot, ImportsAVersion5FileAsWindowsWritesIt) {
  put("SOFTWARE\\Old\\Child", "gone", PLAT_REG_SZ, sz("x"));
  put("SOFTWARE\\Corvane", "stale", PLAT_REG_SZ, sz("x"));
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
      "\"ignored\"=\"in a deleted section\"\r\n"
      "\r\n"
      "[HKLM\\SOFTWARE\\Corvane\\log-agent]\r\n"
      "@=\"Grüße\"\r\n"
      "\"path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\r\n"
      "\"port\"=dword:000001bb\r\n"
      "\"hash\"=hex:00,01,\\\r\n"
      "  02,03,\\\r\n"
      "  ff\r\n"
      "\"root\"=hex(2):25,00,53,00,52,00,25,00,fc,00,00,00\r\n"
      "\"list\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"big\"=hex(b):01,00,00,00,00,00,00,80\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\r\n"
      "\"stale\"=-\r\n";
  const std::string f = base_ + "/in5.reg";
  write_file(f, utf16_file(text));
  plat_reg_file_error err{};
  ASSERT_EQ(import(f, &err), PLAT_REG_OK) << err.line << ": " << err.message;

  const char *la = "SOFTWARE\\Corvane\\log-agent";
  EXPECT_EQ(get(la, ""), (RegValue{PLAT_REG_SZ, sz("Grüße")}));
  EXPECT_EQ(get(la, "PATH"), (RegValue{PLAT_REG_SZ, sz("C:\\Program Files\\\"x\"")}));
  EXPECT_EQ(get(la, "port"), (RegValue{PLAT_REG_DWORD, {0xBB, 0x01, 0, 0}}));
  EXPECT_EQ(get(la, "hash"), (RegValue{PLAT_REG_BINARY, {0, 1, 2, 3, 0xFF}}));
  EXPECT_EQ(get(la, "root"), (RegValue{PLAT_REG_EXPAND_SZ, sz("%SR%ü")}));
  EXPECT_EQ(get(la, "list"), (RegValue{PLAT_REG_MULTI_SZ, {'a', 0, 'b', 0, 0}}));
  EXPECT_EQ(get(la, "big"), (RegValue{PLAT_REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}}));
  EXPECT_EQ(get("SOFTWARE\\Corvane", "stale").type, 0xFFFFu);
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", PLAT_KEY_READ, &k), PLAT_REG_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegRoot, ImportsAnEightBitRegedit4File) {
  const std::string f = base_ + "/in4.reg";
  write_file(f,
             "\xEF\xBB\xBFREGEDIT4\n"
             "\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane]\n"
             "\"agent_api_key\" = \"k-123\"\n"
             "\"list\"=hex(7):61,00,c3,bc,00,00\n"
             "\"exp\"=hex(2):25,41,25,00\n");
  ASSERT_EQ(import(f), PLAT_REG_OK);
  EXPECT_EQ(get("SOFTWARE\\Corvane", "agent_api_key"), (RegValue{PLAT_REG_SZ, sz("k-123")}));
  EXPECT_EQ(get("SOFTWARE\\Corvane", "list"), (RegValue{PLAT_REG_MULTI_SZ, {'a', 0, 0xC3, 0xBC, 0, 0}}));
  EXPECT_EQ(get("SOFTWARE\\Corvane", "exp"), (RegValue{PLAT_REG_EXPAND_SZ, sz("%A%")}));
}

TEST_F(RegRoot, FaultyFilesAreReportedByLineAndChangeNothing) {
  struct Case {
    const char *what;
    std::string text;
    uint32_t line;
  };
  // Every file starts with a valid section so that a partial import would show.
  const std::string ok = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Partial]\n\"ok\"=\"s3cr3t\"\n";
  const std::vector<Case> cases = {
      {"no header", "REGEDIT5\n" + ok, 1},
      {"value before any section", "REGEDIT4\n\n\"x\"=\"s3cr3t\"\n", 3},
      {"another hive", "REGEDIT4\n" + ok + "[HKEY_CURRENT_USER\\Software]\n", 4},
      {"unknown hive", "REGEDIT4\n" + ok + "[HKEY_NOWHERE\\Software]\n", 4},
      {"bad byte on a continuation line", "REGEDIT4\n" + ok + "\"a\"=hex:01,02,\\\n  03,s3\n", 5},
      {"unterminated string", "REGEDIT4\n" + ok + "\"a\"=\"s3cr3t\n", 4},
      {"unterminated name", "Windows Registry Editor Version 5.00\n" + ok + "\"s3cr3t\n", 4},
      {"dword too long", "REGEDIT4\n" + ok + "\"a\"=dword:123456789\n", 4},
      {"text after a dword", "REGEDIT4\n" + ok + "\"a\"=dword:1 s3cr3t\n", 4},
      {"empty key component", "REGEDIT4\n" + ok + "[HKLM\\A\\\\B]\n", 4},
      {"section without ]", "REGEDIT4\n" + ok + "[HKLM\\A\n", 4},
      {"continuation at end of file", "REGEDIT4\n" + ok + "\"a\"=hex:01,\\\n", 4},
      {"odd UTF-16 byte count", "Windows Registry Editor Version 5.00\n" + ok + "\"a\"=hex(2):41,00,42\n", 4},
      {"unknown data", "REGEDIT4\n" + ok + "\"a\"=s3cr3t\n", 4},
      {"stray text", "REGEDIT4\n" + ok + "\ns3cr3t\n", 5},
  };
  const std::string f = base_ + "/bad.reg";
  for (const Case &c : cases) {
    write_file(f, c.text);
    plat_reg_file_error err{};
    EXPECT_EQ(import(f, &err), PLAT_REG_ERROR_INVALID_DATA) << c.what;
    EXPECT_EQ(err.line, c.line) << c.what;
    EXPECT_NE(err.message[0], '\0') << c.what;
    EXPECT_EQ(std::strstr(err.message, "s3"), nullptr) << c.what << ": " << err.message;
  }
  plat_hkey k = nullptr;
  EXPECT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Partial", PLAT_KEY_READ, &k), PLAT_REG_ERROR_FILE_NOT_FOUND);

  plat_reg_file_error err{};
  EXPECT_EQ(import(base_ + "/missing.reg", &err), PLAT_REG_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegRoot, ImportIntoARemoteHostsRoot) {
  std::filesystem::create_directories(root_ + "/hosts/127.0.0.2");
  const std::string f = base_ + "/host.reg";
  write_file(f,
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application]\r\n"
             "\"File\"=hex(2):43,3a,5c,61,2e,65,76,74,78,00\r\n");
  plat_hkey host = nullptr, k = nullptr;
  ASSERT_EQ(plat_reg_connect_registry("\\\\127.0.0.2", PLAT_HKEY_LOCAL_MACHINE, &host), PLAT_REG_OK);
  plat_reg_file_error err{};
  ASSERT_EQ(plat_reg_import_file(f.c_str(), host, &err), PLAT_REG_OK) << err.message;
  ASSERT_EQ(plat_reg_open_key(host, "system\\currentcontrolset\\services\\eventlog\\application", PLAT_KEY_READ | PLAT_KEY_WOW64_64KEY, &k), PLAT_REG_OK);
  std::vector<uint8_t> got;
  uint32_t type = 0;
  EXPECT_EQ(get_value(k, "File", &type, &got), PLAT_REG_OK);
  EXPECT_EQ(type, PLAT_REG_EXPAND_SZ);
  EXPECT_EQ(got, sz("C:\\a.evtx"));
  plat_reg_close_key(k);
  plat_reg_close_key(host);
  EXPECT_EQ(get("SYSTEM\\CurrentControlSet", "x").type, 0xFFFFu);  // not in the local store
}

}  // namespace
