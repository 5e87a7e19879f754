// Lines of the earlier product's state files.
#include <gtest/gtest.h>

#include <string>

#include "elc_legacy_state.h"

namespace {

// Each row is one state line and what reading it must give. A line is accepted only when its four
// lowercase keys come in the order stream, timestamp, watermark, is_32bits, the stream is not
// empty and the timestamp and watermark each start with a digit. A number is read up to its first
// non-digit, so "12abc" gives 12. The flag is true when its leading digits are non-zero ("7x"),
// and false when it is empty or "junk". A negative watermark, or one too large for 64 bits,
// rejects the line.
TEST(elc_legacy_state, LinesAreReadExactlyOrRejected) {
  struct row {
    const char *line;
    bool ok;
    const char *stream;
    int64_t timestamp, watermark;
    bool bits;
  } rows[] = {
      {"stream=Security,timestamp=1357000000,watermark=4242,is_32bits=1", true, "Security",
       1357000000, 4242, true},
      {"stream=Microsoft-Windows-Foo/Operational,timestamp=0,watermark=9,is_32bits=0", true,
       "Microsoft-Windows-Foo/Operational", 0, 9, false},
      // Reading a number stops at its first non-digit.
      {"stream=App,timestamp=12abc,watermark=34 ,is_32bits=7x", true, "App", 12, 34, true},
      {"stream=App,timestamp=1,watermark=2,is_32bits=", true, "App", 1, 2, false},
      {"stream=App,timestamp=1,watermark=2,is_32bits=junk", true, "App", 1, 2, false},
      // Fields out of order, missing, or not numbers.
      {"stream=App,watermark=2,timestamp=1,is_32bits=1", false, "", 0, 0, false},
      {"timestamp=1,stream=App,watermark=2,is_32bits=1", false, "", 0, 0, false},
      {"stream=App,timestamp=1,watermark=2", false, "", 0, 0, false},
      {"Stream=App,timestamp=1,watermark=2,is_32bits=1", false, "", 0, 0, false},
      {"stream=,timestamp=1,watermark=2,is_32bits=1", false, "", 0, 0, false},
      {"stream=App,timestamp=,watermark=2,is_32bits=1", false, "", 0, 0, false},
      {"stream=App,timestamp=1,watermark=-2,is_32bits=1", false, "", 0, 0, false},
      {"stream=App,timestamp=1,watermark=99999999999999999999999,is_32bits=1", false, "", 0, 0,
       false},
      {"", false, "", 0, 0, false},
      {"\xff\xfe garbage", false, "", 0, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    elc_legacy_entry e;
    std::string stream;
    // For a rejected line only the false result is checked; the entry and stream are left unread.
    ASSERT_EQ(elc_legacy_parse_line(r.line, &e, &stream), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(stream, r.stream);
    EXPECT_EQ(e.timestamp, r.timestamp);
    EXPECT_EQ(e.watermark, r.watermark);
    EXPECT_EQ(e.is_32bit, r.bits);
  }
}

}  // namespace
