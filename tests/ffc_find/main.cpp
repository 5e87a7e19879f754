#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "log_file.h"
#include "cvc_log.h"
#include "ffc_time.h"
#include "find_env.h"

namespace {

std::string g_base;
std::string g_log;
std::streamoff g_mark = 0;

}  // namespace

void FindEnv::SetUp() {
  char tmpl[] = "/tmp/cvfind-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_base = tmpl;
  setenv("CVSYS_ROOT", (g_base + "/machine").c_str(), 1);
  unsetenv("CVSYS_HOSTS");
  std::filesystem::create_directories(g_base + "/machine/c");
  ASSERT_TRUE(ffc_date_builtin_init());

  g_log = g_base + "/agent.log";
  cvc_log_config *c = cvc_log_get_config();
  c->level = CVC_LOG_DEBUG;
  c->mode = CVC_LOG_MODE_STDERR;
  c->echo = false;
  c->log_file_mbytes = 256;
  free(c->log_file_path);
  c->log_file_path = strdup(g_log.c_str());
  cvc_log_apply_config();
}

void FindEnv::TearDown() {
  cvc_log_config *c = cvc_log_get_config();
  free(c->log_file_path);
  c->log_file_path = nullptr;
  cvc_log_apply_config();
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
}

const std::string &test_base() { return g_base; }
std::string drive_c() { return g_base + "/machine/c"; }

std::string make_dir(const std::string &name) {
  std::string p = g_base + "/" + name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

void put_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

void put_gzip(const std::string &path, const std::string &content) {
  gzFile g = gzopen(path.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(gzwrite(g, content.data(), static_cast<unsigned>(content.size())),
            static_cast<int>(content.size()));
  gzclose(g);
}

void log_mark() { g_mark = cvtest::log_file_end(g_log); }

std::vector<std::string> log_since_mark() {
  return cvtest::log_file_lines_since(g_log, g_mark);
}

bool logged(const std::string &start) {
  for (const std::string &l : log_since_mark())
    if (l.compare(0, start.size(), start) == 0) return true;
  return false;
}

int main(int argc, char **argv) {
  // Dates in names are read in the machine's zone: make it UTC.
  setenv("TZ", "UTC", 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new FindEnv);
  return RUN_ALL_TESTS();
}
