// Health reporting: status mapping, item texts, the 100-item limit and the
// level each report is logged at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cvc_health.h"
#include "cvc_log.h"

namespace {

// Sends standard error to a file while the test runs.
struct stderr_capture {
  std::string path;
  int saved = -1;
  stderr_capture() {
    char tmpl[] = "/tmp/cv-health-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    saved = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~stderr_capture() {
    dup2(saved, 2);
    close(saved);
    unlink(path.c_str());
  }
  std::string text() const {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

struct health : ::testing::Test {
  void SetUp() override {
    cvc_log_config *lc = cvc_log_get_config();
    lc->level = CVC_LOG_DEBUG;
    lc->mode = CVC_LOG_MODE_STDERR;
    lc->echo = true;
    cvc_log_apply_config();
    cvc_health_delivered();
  }
};

TEST_F(health, StatusOnlyRisesAndDeliveryResets) {
  struct {
    int level;
    cvc_health::status status_after;
    cvc_health::status_update_item_type type;
    const char *logged_as;
  } steps[] = {
      // a warning while OK: informational, logged at info, not pending
      {CVC_LOG_WARNING, cvc_health::STATUS_OK, cvc_health::INFO_UPDATE, "CVC09999I"},
      {CVC_LOG_ERROR, cvc_health::STATUS_WARNING, cvc_health::WARNING_UPDATE, "CVC09999W"},
      {CVC_LOG_WARNING, cvc_health::STATUS_WARNING, cvc_health::INFO_UPDATE, "CVC09999W"},
      {CVC_LOG_CRITICAL, cvc_health::STATUS_ERROR, cvc_health::ERROR_UPDATE, "CVC09999E"},
      {CVC_LOG_ERROR, cvc_health::STATUS_ERROR, cvc_health::WARNING_UPDATE, "CVC09999E"},
  };
  int i = 0;
  for (auto &s : steps) {
    stderr_capture cap;
    cvc_health_report("probe", s.level, "CVC09999", CVC_ERR_KIND_WINDOWS, 0,
                      "step %d", i);
    EXPECT_EQ(cvc_health_update()->status(), s.status_after) << i;
    EXPECT_EQ(cvc_health_pending(), s.status_after != cvc_health::STATUS_OK);
    const auto &item = cvc_health_update()->item(i);
    EXPECT_EQ(item.type(), s.type) << i;
    EXPECT_EQ(item.details(), "CVC09999 step " + std::to_string(i));
    EXPECT_NE(cap.text().find(std::string(s.logged_as) + " [probe] step " +
                              std::to_string(i)),
              std::string::npos)
        << cap.text();
    i++;
  }
  cvc_health_delivered();
  EXPECT_FALSE(cvc_health_pending());
  EXPECT_EQ(cvc_health_update()->item_size(), 0);
}

TEST_F(health, ErrorTextLongTextsAndIdentifierCut) {
  stderr_capture cap;
  cvc_health_report("probe", CVC_LOG_ERROR, "CVC00123", CVC_ERR_KIND_WINDOWS, 5,
                    "open %s", "x");
  cvc_health_report("probe", CVC_LOG_ERROR, "CVC00124", CVC_ERR_KIND_ERRNO, 2,
                    "open %s", "y");
  cvc_health_report("probe", CVC_LOG_ERROR, "CVC001234567", CVC_ERR_KIND_WINDOWS, 0,
                    "%s", std::string(3000, 'z').c_str());
  const auto &u = *cvc_health_update();
  ASSERT_EQ(u.item_size(), 3);
  EXPECT_EQ(u.item(0).details(), "CVC00123 open x: (5) Access is denied.");
  EXPECT_EQ(u.item(1).details(),
            "CVC00124 open y: (2) No such file or directory");
  const std::string &long_text = u.item(2).details();
  EXPECT_EQ(long_text.size(), 1023u);
  EXPECT_EQ(long_text.substr(0, 9), "CVC00123 ");
  EXPECT_EQ(long_text.substr(long_text.size() - 3), "...");
}

TEST_F(health, ReportsBeyondAHundredAreCountedInTheLastItem) {
  stderr_capture cap;
  for (int i = 1; i <= 151; i++)
    cvc_health_report("probe", CVC_LOG_ERROR, "CVC09998", CVC_ERR_KIND_WINDOWS, 0,
                      "report %d", i);
  const auto &u = *cvc_health_update();
  ASSERT_EQ(u.item_size(), 100);
  EXPECT_EQ(u.item(98).details(), "CVC09998 report 99");
  EXPECT_EQ(u.item(99).type(), cvc_health::INFO_UPDATE);
  EXPECT_EQ(u.item(99).details(),
            "CVC00601 skipped 51 cvc_health status updates");
  // after a delivery the counting starts again
  cvc_health_delivered();
  cvc_health_report("probe", CVC_LOG_ERROR, "CVC09998", CVC_ERR_KIND_WINDOWS, 0,
                    "again");
  EXPECT_EQ(cvc_health_update()->item_size(), 1);
}

}  // namespace
