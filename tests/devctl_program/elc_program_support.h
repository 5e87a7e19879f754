// Support for the event-log program tests: machine roots administered with
// cvsys, and a base directory from which cv-master starts its programs.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "devctl_test_ca.h"
#include "program_support.h"

namespace devprog {

// Runs a shell command; its exit status, standard output and error in `out`.
inline int run(const std::string &cmd, std::string *out) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct machine {
  std::string root;

  std::string cvsys(const std::string &args) {
    std::string out;
    EXPECT_EQ(run("TZ=UTC '" CVSYS_PATH "' --root '" + root + "' " + args, &out), 0) << args << "\n" << out;
    return out;
  }

  // The text after "NAME  REG_SZ  " in reg query's answer; `key` may name
  // a host's registry ("\\ADDRESS\HKLM\...").
  std::string reg_value(const std::string &key, const std::string &name) {
    const std::string out = cvsys("reg query '" + key + "' /v " + name);
    const std::size_t at = out.find("REG_SZ");
    if (at == std::string::npos) return {};
    std::size_t b = out.find_first_not_of(' ', at + 6);
    return out.substr(b, out.find('\n', b) - b);
  }

  // The OS name as lines carry it: the product name without spaces, of
  // the machine (prefix "") or of a host (prefix "\\ADDRESS\").
  std::string os_name(const std::string &prefix = "") {
    std::string os;
    for (char c : reg_value(prefix + "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"))
      if (c != ' ') os += c;
    return os;
  }
};

// The base directory `dir`/base of a master that provisions itself from
// the test CA made in `dir`/ca: links named as given to the built programs,
// the CA and provisioning files, an empty deployment file.
inline std::string make_base(const temp_dir &dir, const std::vector<std::pair<std::string, std::string>> &links) {
  const std::string base = dir.sub("base");
  devctl::test_ca ca;
  std::string err;
  EXPECT_TRUE(devctl::make_test_ca(dir.sub("ca"), ca, &err)) << err;
  for (const auto &[name, target] : links) std::filesystem::create_symlink(target, base + "/" + name);
  std::filesystem::copy_file(ca.ca_cert, base + "/ca_crt.pem");
  std::filesystem::copy_file(ca.client_cert, base + "/prov_crt.pem");
  std::filesystem::copy_file(ca.client_key, base + "/prov_key.pem");
  write(base + "/deployment.json", "{}");
  return base;
}

}  // namespace devprog
