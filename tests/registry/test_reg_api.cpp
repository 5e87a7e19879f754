// Keys and values through the API: error codes, buffer sizes, names,
// enumeration, deletion.
#include <functional>

#include "reg_fixture.h"

namespace {

// A small tree: SOFTWARE\Corvane\log-agent with a value and one subkey,
// a writable and a read-only handle on log-agent.
class RegApi : public RegRoot {
 protected:
  void SetUp() override {
    RegRoot::SetUp();
    ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent\\Sub",
                                  PLAT_KEY_ALL_ACCESS, &sub_, nullptr),
              PLAT_REG_OK);
    ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent",
                                PLAT_KEY_ALL_ACCESS, &rw_),
              PLAT_REG_OK);
    ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent",
                                PLAT_KEY_READ, &ro_),
              PLAT_REG_OK);
    ASSERT_EQ(set_value(rw_, "host_uuid", PLAT_REG_SZ, sz("abc")), PLAT_REG_OK);
  }
  void TearDown() override {
    for (plat_hkey h : {sub_, rw_, ro_})
      if (h != nullptr) plat_reg_close_key(h);
    RegRoot::TearDown();
  }
  plat_hkey sub_ = nullptr, rw_ = nullptr, ro_ = nullptr;
};

TEST_F(RegApi, ErrorCodes) {
  const plat_hkey hklm = PLAT_HKEY_LOCAL_MACHINE;
  char name[64];
  uint8_t buf[64];
  auto with_key = [](const char *path, uint32_t access, const std::function<long(plat_hkey)> &f) {
    plat_hkey k = nullptr;
    long rc = plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, path, access, &k);
    if (rc != PLAT_REG_OK) return rc;
    rc = f(k);
    plat_reg_close_key(k);
    return rc;
  };
  struct Case {
    const char *what;
    std::function<long()> call;
    long want;
  };
  const std::vector<Case> cases = {
      {"open missing key", [&] { plat_hkey k; return plat_reg_open_key(hklm, "SOFTWARE\\Corvane\\none", PLAT_KEY_READ, &k); }, 2},
      {"open below a missing level", [&] { plat_hkey k; return plat_reg_open_key(hklm, "SOFTWARE\\None\\log-agent", PLAT_KEY_READ, &k); }, 2},
      {"empty path component", [&] { plat_hkey k; return plat_reg_open_key(hklm, "SOFTWARE\\\\Corvane", PLAT_KEY_READ, &k); }, 87},
      {"trailing backslash", [&] { plat_hkey k; return plat_reg_create_key(hklm, "SOFTWARE\\New\\", PLAT_KEY_ALL_ACCESS, &k, nullptr); }, 87},
      {"key name over 255 bytes", [&] { plat_hkey k; return plat_reg_create_key(hklm, std::string(256, 'k').c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr); }, 87},
      {"query missing value", [&] { uint32_t n = sizeof(buf); return plat_reg_query_value(ro_, "missing", nullptr, buf, &n); }, 2},
      {"query unset default value", [&] { uint32_t n = sizeof(buf); return plat_reg_query_value(ro_, "", nullptr, buf, &n); }, 2},
      {"query data without a size", [&] { return plat_reg_query_value(ro_, "host_uuid", nullptr, buf, nullptr); }, 87},
      {"set through a read-only handle", [&] { return set_value(ro_, "x", PLAT_REG_SZ, sz("y")); }, 5},
      {"delete value through a read-only handle", [&] { return plat_reg_delete_value(ro_, "host_uuid"); }, 5},
      {"create missing subkey through a read-only handle", [&] { plat_hkey k; return plat_reg_create_key(ro_, "New", PLAT_KEY_READ, &k, nullptr); }, 5},
      {"delete key through a read-only parent", [&] { return with_key("SOFTWARE\\Corvane\\log-agent", PLAT_KEY_READ, [](plat_hkey k) { return plat_reg_delete_key(k, "Sub"); }); }, 5},
      {"enumerate keys without the enumerate right", [&] { return with_key("SOFTWARE\\Corvane\\log-agent", PLAT_KEY_SET_VALUE, [&](plat_hkey k) { uint32_t n = sizeof(name); return plat_reg_enum_key(k, 0, name, &n); }); }, 5},
      {"query without the query right", [&] { return with_key("SOFTWARE\\Corvane\\log-agent", PLAT_KEY_SET_VALUE, [&](plat_hkey k) { uint32_t n = sizeof(buf); return plat_reg_query_value(k, "host_uuid", nullptr, buf, &n); }); }, 5},
      {"set null data with a size", [&] { return plat_reg_set_value(rw_, "x", PLAT_REG_BINARY, nullptr, 4); }, 87},
      {"value name over 16383 bytes", [&] { return set_value(rw_, std::string(16384, 'v').c_str(), PLAT_REG_SZ, sz("")); }, 87},
      {"delete missing value", [&] { return plat_reg_delete_value(rw_, "missing"); }, 2},
      {"delete key with subkeys", [&] { return plat_reg_delete_key(hklm, "SOFTWARE\\Corvane\\log-agent"); }, 5},
      {"delete missing key", [&] { return plat_reg_delete_key(hklm, "SOFTWARE\\Corvane\\none"); }, 2},
      {"delete key without a name", [&] { return plat_reg_delete_key(rw_, ""); }, 87},
      {"enumerate keys past the end", [&] { uint32_t n = sizeof(name); return plat_reg_enum_key(ro_, 1, name, &n); }, 259},
      {"enumerate values past the end", [&] { uint32_t n = sizeof(name); return plat_reg_enum_value(ro_, 1, name, &n, nullptr, nullptr, nullptr); }, 259},
      {"closed handle", [&] { return with_key("SOFTWARE", PLAT_KEY_READ, [](plat_hkey k) { plat_reg_close_key(k); uint32_t n = 0; return plat_reg_query_value(k, "x", nullptr, nullptr, &n); }); }, 6},
      {"close a closed handle", [&] { return with_key("SOFTWARE", PLAT_KEY_READ, [](plat_hkey k) { plat_reg_close_key(k); return plat_reg_close_key(k); }); }, 6},
      {"connect to a hive other than the local machine", [&] { plat_hkey k; return plat_reg_connect_registry(nullptr, reinterpret_cast<plat_hkey>(uintptr_t{0x80000001}), &k); }, 6},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

  // None of the failing calls changed anything.
  RegDump d = dump(hklm, "SOFTWARE");
  EXPECT_EQ(d.size(), 4u);  // SOFTWARE, Corvane, log-agent, Sub
  EXPECT_EQ(d["SOFTWARE\\Corvane\\log-agent"].size(), 1u);
}

TEST_F(RegApi, QueryReportsTheSizeNeeded) {
  uint32_t type = 0, size = 0;
  ASSERT_EQ(plat_reg_query_value(ro_, "HOST_UUID", &type, nullptr, &size), PLAT_REG_OK);
  EXPECT_EQ(type, PLAT_REG_SZ);
  EXPECT_EQ(size, 4u);  // "abc" and its terminator, as stored

  char buf[8] = "zzzzzzz";
  size = 3;
  EXPECT_EQ(plat_reg_query_value(ro_, "host_uuid", &type, buf, &size), PLAT_REG_ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(plat_reg_query_value(ro_, "host_uuid", &type, buf, &size), PLAT_REG_OK);
  EXPECT_EQ(std::memcmp(buf, "abc\0zzz", 8), 0);

  // A value stored without terminator comes back without one.
  ASSERT_EQ(set_value(rw_, "raw", PLAT_REG_SZ, bytes("abc")), PLAT_REG_OK);
  std::vector<uint8_t> got;
  ASSERT_EQ(get_value(ro_, "raw", &type, &got), PLAT_REG_OK);
  EXPECT_EQ(got, bytes("abc"));
}

TEST_F(RegApi, EnumerationSizes) {
  char name[4];
  uint32_t n = sizeof(name);  // "Sub" fits with its terminator
  ASSERT_EQ(plat_reg_enum_key(ro_, 0, name, &n), PLAT_REG_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(name, "Sub");
  n = 3;
  EXPECT_EQ(plat_reg_enum_key(ro_, 0, name, &n), PLAT_REG_ERROR_MORE_DATA);
  EXPECT_EQ(n, 4u);

  char vname[32];
  uint8_t data[2];
  uint32_t vn = sizeof(vname), dn = sizeof(data), type = 0;
  EXPECT_EQ(plat_reg_enum_value(ro_, 0, vname, &vn, &type, data, &dn), PLAT_REG_ERROR_MORE_DATA);
  EXPECT_EQ(dn, 4u);
  EXPECT_STREQ(vname, "host_uuid");
}

TEST_F(RegRoot, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
  plat_hkey a = nullptr, b = nullptr;
  uint32_t disp = 0;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "Software\\Corvane", PLAT_KEY_ALL_ACCESS, &a, &disp), PLAT_REG_OK);
  EXPECT_EQ(disp, PLAT_REG_CREATED_NEW_KEY);
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "\\SOFTWARE\\corvane", PLAT_KEY_ALL_ACCESS, &b, &disp), PLAT_REG_OK);
  EXPECT_EQ(disp, PLAT_REG_OPENED_EXISTING_KEY);

  ASSERT_EQ(set_value(a, "Host_UUID", PLAT_REG_SZ, sz("one")), PLAT_REG_OK);
  ASSERT_EQ(set_value(b, "HOST_UUID", PLAT_REG_BINARY, bytes("two")), PLAT_REG_OK);
  uint32_t type = 0;
  std::vector<uint8_t> got;
  ASSERT_EQ(get_value(a, "host_uuid", &type, &got), PLAT_REG_OK);
  EXPECT_EQ(type, PLAT_REG_BINARY);
  EXPECT_EQ(got, bytes("two"));

  RegDump d = dump(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE");
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(d.count("SOFTWARE\\Corvane"), 1u);  // stored case of the key
  ASSERT_EQ(d["SOFTWARE\\Corvane"].size(), 1u);
  EXPECT_EQ(d["SOFTWARE\\Corvane"].begin()->first, "Host_UUID");  // first case kept
  plat_reg_close_key(a);
  plat_reg_close_key(b);
}

TEST_F(RegRoot, EnumerationOrderAndKeyInfo) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "Time Zones", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  for (const char *sub : {"pacific", "Alaskan", "Zürich", "central"}) {
    plat_hkey s = nullptr;
    ASSERT_EQ(plat_reg_create_key(k, sub, PLAT_KEY_ALL_ACCESS, &s, nullptr), PLAT_REG_OK);
    plat_reg_close_key(s);
  }
  ASSERT_EQ(set_value(k, "Zeta", PLAT_REG_DWORD, {1, 0, 0, 0}), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "alpha", PLAT_REG_BINARY, std::vector<uint8_t>(300, 7)), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "", PLAT_REG_SZ, sz("default")), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "ZETA", PLAT_REG_DWORD, {2, 0, 0, 0}), PLAT_REG_OK);  // stays first

  std::vector<std::string> keys, values;
  char name[64];
  uint32_t n = sizeof(name);
  for (uint32_t i = 0; n = sizeof(name), plat_reg_enum_key(k, i, name, &n) == PLAT_REG_OK; ++i) keys.emplace_back(name, n);
  for (uint32_t i = 0; n = sizeof(name), plat_reg_enum_value(k, i, name, &n, nullptr, nullptr, nullptr) == PLAT_REG_OK; ++i)
    values.emplace_back(name, n);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alaskan", "central", "pacific", "Zürich"}));
  EXPECT_EQ(values, (std::vector<std::string>{"Zeta", "alpha", ""}));

  uint32_t subkeys = 0, max_sub = 0, nvalues = 0, max_vname = 0, max_data = 0;
  ASSERT_EQ(plat_reg_query_info_key(k, &subkeys, &max_sub, &nvalues, &max_vname, &max_data), PLAT_REG_OK);
  EXPECT_EQ(subkeys, 4u);
  EXPECT_EQ(max_sub, 7u);  // "Zürich" is 7 bytes
  EXPECT_EQ(nvalues, 3u);
  EXPECT_EQ(max_vname, 5u);
  EXPECT_EQ(max_data, 300u);
  plat_reg_close_key(k);
}

TEST_F(RegRoot, DeletedKeyHandlesStayDeleted) {
  plat_hkey parent = nullptr, k = nullptr, again = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\A", PLAT_KEY_ALL_ACCESS, &parent, nullptr), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_create_key(parent, "B", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "v", PLAT_REG_DWORD, {1, 2, 3, 4}), PLAT_REG_OK);
  ASSERT_EQ(plat_reg_delete_key(parent, "b"), PLAT_REG_OK);

  // A key of the same name comes back; the old handle still names the old key.
  ASSERT_EQ(plat_reg_create_key(parent, "B", PLAT_KEY_ALL_ACCESS, &again, nullptr), PLAT_REG_OK);
  uint32_t size = 0;
  char name[16];
  uint32_t n = sizeof(name);
  EXPECT_EQ(plat_reg_query_value(k, "v", nullptr, nullptr, &size), PLAT_REG_ERROR_KEY_DELETED);
  EXPECT_EQ(set_value(k, "v", PLAT_REG_DWORD, {1, 2, 3, 4}), PLAT_REG_ERROR_KEY_DELETED);
  EXPECT_EQ(plat_reg_enum_key(k, 0, name, &n), PLAT_REG_ERROR_KEY_DELETED);
  plat_hkey child = nullptr;
  EXPECT_EQ(plat_reg_create_key(k, "C", PLAT_KEY_ALL_ACCESS, &child, nullptr), PLAT_REG_ERROR_KEY_DELETED);
  EXPECT_EQ(plat_reg_query_value(again, "v", nullptr, nullptr, &size), PLAT_REG_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_reg_close_key(k), PLAT_REG_OK);
  plat_reg_close_key(again);
  plat_reg_close_key(parent);
}

TEST_F(RegRoot, DeleteTree) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\a\\b\\c", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "deep", PLAT_REG_SZ, sz("x")), PLAT_REG_OK);
  plat_reg_close_key(k);
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\keep", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  plat_reg_close_key(k);
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\T", PLAT_KEY_ALL_ACCESS, &k, nullptr), PLAT_REG_OK);
  ASSERT_EQ(set_value(k, "top", PLAT_REG_SZ, sz("y")), PLAT_REG_OK);

  ASSERT_EQ(plat_reg_delete_tree(k, "A"), PLAT_REG_OK);
  EXPECT_EQ(dump(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\T").size(), 2u);  // T and keep
  EXPECT_EQ(plat_reg_delete_tree(k, "a"), PLAT_REG_ERROR_FILE_NOT_FOUND);

  // Without a subkey: empties the key but keeps it.
  ASSERT_EQ(plat_reg_delete_tree(k, nullptr), PLAT_REG_OK);
  RegDump d = dump(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\T");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d["SOFTWARE\\T"].empty());
  EXPECT_EQ(set_value(k, "again", PLAT_REG_SZ, sz("z")), PLAT_REG_OK);

  // The hive's root can be emptied but not deleted.
  plat_hkey root = nullptr;
  ASSERT_EQ(plat_reg_connect_registry(nullptr, PLAT_HKEY_LOCAL_MACHINE, &root), PLAT_REG_OK);
  EXPECT_EQ(plat_reg_delete_key(root, "SOFTWARE\\T"), PLAT_REG_OK);
  EXPECT_EQ(plat_reg_delete_key(root, "SOFTWARE"), PLAT_REG_OK);
  uint32_t subkeys = 1;
  EXPECT_EQ(plat_reg_query_info_key(root, &subkeys, nullptr, nullptr, nullptr, nullptr), PLAT_REG_OK);
  EXPECT_EQ(subkeys, 0u);
  plat_reg_close_key(root);
  plat_reg_close_key(k);
}

TEST_F(RegRoot, ValuesOfEveryTypeKeepTheirBytes) {
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\log-agent", PLAT_KEY_WRITE | PLAT_KEY_READ, &k, nullptr), PLAT_REG_OK);
  std::vector<uint8_t> hash(20);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 13);
  hash[3] = 0;
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> values = {
      {PLAT_REG_SZ, sz("controller.example")},
      {PLAT_REG_EXPAND_SZ, sz("%SystemRoot%\\System32")},
      {PLAT_REG_BINARY, hash},
      {PLAT_REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {PLAT_REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}},
      {PLAT_REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {PLAT_REG_NONE, {}},
  };
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(set_value(k, ("v" + std::to_string(i)).c_str(), values[i].first, values[i].second), PLAT_REG_OK);
  plat_reg_close_key(k);
  // Through a fresh handle, so the bytes come from the store.
  ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, "software\\corvane\\LOG-AGENT", PLAT_KEY_READ, &k), PLAT_REG_OK);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t type = 99;
    std::vector<uint8_t> got;
    ASSERT_EQ(get_value(k, ("V" + std::to_string(i)).c_str(), &type, &got), PLAT_REG_OK);
    EXPECT_EQ(type, values[i].first);
    EXPECT_EQ(got, values[i].second);
  }
  plat_reg_close_key(k);
}

}  // namespace
