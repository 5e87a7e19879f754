// Runs the cvsys program in a fresh temporary machine root and reads what
// it left in the registry.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/plat_registry.h"

extern char **environ;

struct cvsys_result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

class CvsysRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvsys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/machine";
    // The registry API of this process reads the same root as the program.
    setenv("CVSYS_ROOT", root_.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    setenv("TZ", "America/Los_Angeles", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // Runs cvsys with the arguments (no --root added) and standard input.
  cvsys_result run_plain(const std::vector<std::string> &args, const std::string &input = "") {
    cvsys_result r;
    std::string in = base_ + "/stdin", out = base_ + "/stdout", err = base_ + "/stderr";
    write_file(in, input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{CVSYS_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, CVSYS_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Runs cvsys --root <the test's root> ARGS.
  cvsys_result run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"--root", root_});
    return run_plain(args, input);
  }

  // Runs and expects success.
  void ok(const std::vector<std::string> &args) {
    cvsys_result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
  }

  std::string base_;
  std::string root_;
};

// A value of the local machine root read through the registry API; false
// when the key or value is missing.
inline bool reg_read(const std::string &key, const std::string &name, uint32_t *type,
                     std::vector<uint8_t> *data) {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_READ, &k) != PLAT_REG_OK)
    return false;
  uint32_t size = 0;
  long rc = plat_reg_query_value(k, name.c_str(), type, nullptr, &size);
  if (rc == PLAT_REG_OK) {
    data->assign(size, 0);
    rc = plat_reg_query_value(k, name.c_str(), type, data->data(), &size);
  }
  plat_reg_close_key(k);
  return rc == PLAT_REG_OK;
}

// A string value as stored (its terminating NUL dropped); "<missing>"
// when absent.
inline std::string reg_text(const std::string &key, const std::string &name,
                            uint32_t *type = nullptr) {
  uint32_t t = 0;
  std::vector<uint8_t> d;
  if (!reg_read(key, name, &t, &d)) return "<missing>";
  if (type != nullptr) *type = t;
  if (!d.empty() && d.back() == 0) d.pop_back();
  return std::string(d.begin(), d.end());
}

inline bool reg_key_exists(const std::string &key) {
  plat_hkey k = nullptr;
  if (plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, key.c_str(), PLAT_KEY_READ, &k) != PLAT_REG_OK)
    return false;
  plat_reg_close_key(k);
  return true;
}
