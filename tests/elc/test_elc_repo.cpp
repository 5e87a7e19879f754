// Path parts of the remote file repository made from outside input: host
// addresses, OS names, source names and file names never leave their folder.
#include <gtest/gtest.h>

#include <string>

#include "elc_hosts.h"
#include "elc_repo.h"

namespace {

// No component may be empty, ".", "..", a device name or end in a dot or a
// space, nor hold a separator, a drive colon or a control character.
bool component_is_tame(const std::string &c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  for (unsigned char ch : c)
    if (ch < 32 || ch == '\\' || ch == '/' || ch == ':') return false;
  std::string stem = c.substr(0, c.find('.'));
  for (char &ch : stem) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char *d : {"con", "prn", "aux", "nul", "com1", "lpt9"})
    if (stem == d) return false;
  return true;
}

TEST(elc_repo_paths, HostileComponentsStayInTheirFolder) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"svc.dll", "svc.dll"},
      {"..", ".%46"},
      {".", "%46"},
      {"", "%0"},
      {"a/../../etc", "a%47..%47..%47etc"},
      {"..\\..\\x", "..%92..%92x"},
      {"C:evil", "C%58evil"},
      {"name.", "name%46"},
      {"name ", "name%32"},
      {"NUL", "NU%76"},
      {"con.dll", "co%110.dll"},
      {"COM1.mui", "COM%49.mui"},
      {"tab\there", "tab%9here"},
      {"100%", "100%"},
      {"Windows Server 2008 R2 Enterprise", "Windows Server 2008 R2 Enterprise"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(elc_safe_component(r.in), r.out);
    EXPECT_TRUE(component_is_tame(elc_safe_component(r.in)));
    EXPECT_EQ(elc_safe_component(r.out), r.out) << "a safe name stays as it is";
  }
  EXPECT_EQ(elc_safe_component(std::string(1000, 'a')).size(), 255u);
  // Cut to length, a name still may not end in a dot or a space.
  for (const std::string &longer : {std::string(300, '.'), std::string(300, ' '), std::string(254, 'a') + "  x"}) {
    const std::string safe = elc_safe_component(longer);
    EXPECT_LE(safe.size(), 255u);
    EXPECT_TRUE(component_is_tame(safe)) << safe;
  }
}

TEST(elc_repo_paths, LookupKeysKeepOnlyTheirOwnLevels) {
  EXPECT_EQ(elc_safe_key("Application\\Svc\\EventMessageFile"), "Application\\Svc\\EventMessageFile");
  EXPECT_EQ(elc_safe_key("Application\\..\\..\\..\\x\\EventMessageFile"),
            "Application\\.%46\\.%46\\.%46\\x\\EventMessageFile");
  EXPECT_EQ(elc_safe_key("\\\\other\\C$\\x"), "other\\C$\\x");
  EXPECT_EQ(elc_safe_key("\\"), "%0");
  for (const std::string &k : {std::string("a\\..\\b"), std::string("..\\.."), std::string("c:\\x")}) {
    const std::string safe = elc_safe_key(k);
    size_t start = 0;
    while (start <= safe.size()) {
      size_t end = safe.find('\\', start);
      if (end == std::string::npos) end = safe.size();
      EXPECT_TRUE(component_is_tame(safe.substr(start, end - start))) << safe;
      start = end + 1;
    }
  }
}

TEST(elc_repo_paths, HostFoldersAndShareFolders) {
  host_entry h;
  h.host_name = "fe80::1%4";
  const std::string folder = elc_repo_key_folder(h, "__Kernel__");
  EXPECT_EQ(folder.substr(folder.size() - std::string("fe80--1%4\\__Kernel__").size()),
            "fe80--1%4\\__Kernel__");
  h.props.os_name = "";
  EXPECT_EQ(elc_repo_share_folder(h), "");
  h.props.os_name = "..\\..\\x";
  const std::string share = elc_repo_share_folder(h);
  EXPECT_EQ(share.substr(share.find_last_of('\\') + 1), "[shared-..%92..%92x]");
}

}  // namespace
