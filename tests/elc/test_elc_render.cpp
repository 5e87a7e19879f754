// Event records: lines, cutting, times, sequence numbers and accounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvc_hashtable.h"
#include "cvsys_run.h"
#include "elc_hosts.h"
#include "elc_render.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace {

// 1367428830 is 2013-05-01 17:20:30 UTC, the instant submit_time spells out; record number 77 ends
// each line.
elc_classic_event sample() {
  elc_classic_event ev;
  ev.record_number = 77;
  ev.event_id = 0xC0000409;  // the low 16 bits are the id shown
  ev.time_generated = 1367428830;
  ev.submit_time = "Wed May 01 17:20:30 GMT 2013";
  ev.type_name = "Error";
  ev.source = "Src";
  ev.computer = "HOST1";
  ev.category = "Disk";
  ev.message = "hello";
  return ev;
}

TEST(elc_render, ClassicLineFieldsAndBinaryMarker) {
  elc_classic_event ev = sample();
  std::string line;
  // The low 16 bits of event_id, 0x0409, give the sixth field 1033; the OS name loses its spaces
  // and the sequence number 5 fills the fourth field.
  ASSERT_GT(elc_build_classic_line("Windows Server 2003", "System", 5, ev, &line), 0);
  EXPECT_EQ(line,
            "WindowsServer2003\t0\tSystem\t5\tWed May 01 17:20:30 GMT 2013\t1033\tSrc\tUnknown\t"
            "Unknown\tError\tHOST1\tDisk\t\thello\t77");

  // With binary text present, the line gains a prefix giving the hex text's offset in the body and
  // its length, 6 characters for 3 bytes.
  const uint8_t data[] = {0x01, 0x0A, 0xFF};
  ev.binary_text = elc_build_binary_data(64000, data, sizeof data);
  EXPECT_EQ(ev.binary_text, "010AFF");
  ASSERT_GT(elc_build_classic_line("Windows Server 2003", "System", 5, ev, &line), 0);
  const std::string body =
      "WindowsServer2003\t0\tSystem\t5\tWed May 01 17:20:30 GMT 2013\t1033\tSrc\tUnknown\t"
      "Unknown\tError\tHOST1\tDisk\t010AFF\thello\t77";
  const size_t pos = body.find("010AFF");
  EXPECT_EQ(line, "[binary@52810 data=\"" + std::to_string(pos) + ":6\"]" + body);

  // Every field loses TAB, CR and LF, not only the message.
  ev = sample();
  ev.source = "S\trc";
  ev.computer = "HO\nST";
  ev.account = "DOM\\u\rser";
  ev.message = "a\tb\r\nc";
  // A TAB and an LF are put into the OS and log names too: fifteen fields need exactly 14 tabs, so
  // any TAB that survived would raise the count.
  ASSERT_GT(elc_build_classic_line("Win\tdows", "Sys\ntem", 1, ev, &line), 0);
  size_t tabs = 0;
  for (char c : line) tabs += c == '\t';
  EXPECT_EQ(tabs, 14u) << line;
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // Each TAB, CR and LF becomes one space, so CR LF leaves two spaces between b and c.
  EXPECT_NE(line.find("\ta b  c\t"), std::string::npos) << line;

  // Binary data longer than the limit keeps limit / 2 - 1 bytes.
  std::vector<uint8_t> big(100, 0xAB);
  // A limit of 20 keeps 20 / 2 - 1 = 9 bytes, which is 18 hex characters.
  EXPECT_EQ(elc_build_binary_data(20, big.data(), big.size()), "ABABABABABABABABAB");
}

// Over-long lines are cut from the end of the message: to 63,999 units
// for ASCII text, and to whole characters within 64,000 bytes for text
// whose UTF-8 is longer than its UTF-16.
TEST(elc_render, CutsLongLinesToWholeCharacters) {
  // Each row repeats one character of 1, 2, 3 or 4 UTF-8 bytes; only the emoji takes two UTF-16
  // units.
  struct row {
    const char *what;
    std::string unit;
    size_t count;
  } rows[] = {{"ascii", "x", 70000}, {"cyrillic", "\xD0\x96", 40000}, {"cjk", "\xE4\xB8\xAD", 40000},
              {"emoji", "\xF0\x9F\x98\x80", 40000}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    elc_classic_event ev = sample();
    for (size_t i = 0; i < r.count; i++) ev.message += r.unit;
    std::string line;
    const int n = elc_build_classic_line("Windows", "Application", 9, ev, &line);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), line.size());
    EXPECT_LE(line.size(), ELC_LINE_MAX_BYTES);
    EXPECT_EQ(plat_utf8_to_utf16(line).size() <= ELC_LINE_MAX_UNITS, true);
    // The message keeps whole characters and the record number follows.
    ASSERT_TRUE(line.size() > 3 && line.substr(line.size() - 3) == "\t77");
    // The message begins with the sample's hello, so the added characters start 5 bytes after
    // msg_start and stop before the final TAB and 77.
    const size_t msg_start = line.find("\thello") + 1;
    const std::string msg = line.substr(msg_start + 5, line.size() - 3 - msg_start - 5);
    // A length that is a multiple of the unit size means the cut split no character.
    EXPECT_EQ(msg.size() % r.unit.size(), 0u);
    EXPECT_EQ(plat_utf16_to_utf8(plat_utf8_to_utf16(line)), line) << "valid UTF-8";
    // ASCII fills the unit limit exactly; multi-byte text ends less than one character short of
    // the byte limit.
    if (r.unit.size() == 1) EXPECT_EQ(plat_utf8_to_utf16(line).size(), ELC_LINE_MAX_UNITS);
    else EXPECT_GT(line.size(), ELC_LINE_MAX_BYTES - r.unit.size());
  }
  // Binary text is cut before the message.
  elc_classic_event ev = sample();
  // The line still reaches exactly the unit limit with hello and 77 whole, so the shortening fell
  // on the binary text.
  ev.binary_text = std::string(70000, 'F');
  std::string line;
  ASSERT_GT(elc_build_classic_line("Windows", "Application", 9, ev, &line), 0);
  EXPECT_EQ(line.size(), ELC_LINE_MAX_UNITS);
  EXPECT_NE(line.find("\thello\t77"), std::string::npos);
}

TEST(elc_render, SequenceNumbersSkipTheLastValue) {
  // The counter is shared state; after 0xFFFFFFFE, neither 0xFFFFFFFF nor 0 is returned and
  // counting goes on at 1.
  elc_set_sequence(0xFFFFFFFEu);
  EXPECT_EQ(elc_next_sequence(), 0xFFFFFFFEu);
  EXPECT_EQ(elc_next_sequence(), 1u);
  EXPECT_EQ(elc_next_sequence(), 2u);
}

struct elc_render_root : CvsysRoot {
  void SetUp() override {
    CvsysRoot::SetUp();
    ok({"init", "--windows-version", "5.2"});
  }
};

TEST_F(elc_render_root, TimesInTheHostsZone) {
  struct row {
    const char *zone;
    int64_t utc;
    const char *syslog;
    const char *submit;
  } rows[] = {
      {"Pacific Standard Time", 1367428830, "2013-05-01T10:20:30-07:00", "Wed May 01 10:20:30 PDT 2013"},
      {"UTC", 1367428830, "2013-05-01T17:20:30+00:00", "Wed May 01 17:20:30 GMT 2013"},
      {"Newfoundland Standard Time", 1357000000, "2012-12-31T20:56:40-03:30", "Mon Dec 31 20:56:40 NST 2012"},
      {"India Standard Time", 1357000000, "2013-01-01T05:56:40+05:30", "Tue Jan 01 05:56:40 IST 2013"},
  };
  // 1357000000 is 2012-12-31 23:56:40 UTC: Newfoundland's -3:30 gives 20:56:40 that day, and
  // India's +5:30 gives 05:56:40 the next.
  for (const row &r : rows) {
    SCOPED_TRACE(r.zone);
    char buf[80];
    const int n = elc_format_syslog_time(buf, sizeof buf, r.utc, r.zone);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.syslog);
    EXPECT_EQ(elc_format_submit_time(r.zone, r.utc), r.submit);
  }
  char small[10];
  // Ten bytes cannot hold the 25-character timestamp, so the call returns 0 or less.
  EXPECT_LE(elc_format_syslog_time(small, sizeof small, 1367428830, "UTC"), 0);
}

TEST_F(elc_render_root, AccountsOfSids) {
  cvsys_result r = run({"account", "add", "collector"}, "pw-1\n");
  ASSERT_EQ(r.code, 0) << r.err;
  uint8_t sid[68];
  uint32_t sid_size = sizeof sid, dsize = 260, use = 0;
  char16_t domain[260];
  // dsize comes back as the domain's length, which builds the expected domain-qualified name.
  ASSERT_EQ(plat_lookup_account_name(nullptr, u"collector", sid, &sid_size, domain, &dsize, &use), 0u);
  host_entry h;
  std::string account, type;
  elc_extract_user_name(&h, sid, sid_size, &account, &type);
  EXPECT_EQ(account, plat_utf16_to_utf8(std::u16string(domain, dsize)) + "\\collector");
  EXPECT_EQ(type, "User");

  // A SID no account has: its string form and "Invalid SID".
  std::vector<uint8_t> unknown;
  ASSERT_EQ(plat_convert_string_sid_to_sid(u"S-1-5-21-1-2-3-4242", &unknown), 0u);
  elc_extract_user_name(&h, unknown.data(), unknown.size(), &account, &type);
  EXPECT_EQ(account, "S-1-5-21-1-2-3-4242");
  EXPECT_EQ(type, "Invalid SID");
  EXPECT_EQ(std::string(elc_sid_type_name(5)), "Well Known Group");
  EXPECT_EQ(std::string(elc_sid_type_name(11)), "Out of type");
  cvc_hashtable_free(h.sid_cache, true);
}

// A record: lengths, timestamp and line; a buffer that cannot take the
// line is left as it was.
TEST_F(elc_render_root, WritesRecordsOrLeavesTheBufferAlone) {
  host_entry h;
  h.time_zone_name = "UTC";
  h.props.os_name = "Windows XP";
  std::vector<char> mem(300);
  elc_batch_buffer b{mem.data(), 0, mem.size()};
  elc_set_sequence(10);
  // Each record is the timestamp's length in four bytes, the timestamp, the line's length in four
  // bytes and then the line; the test reads the lengths' low bytes little-endian.
  ASSERT_EQ(elc_write_classic_event(&b, &h, "System", sample()), 0);
  const std::string ts = "2013-05-01T17:20:30+00:00";
  ASSERT_GT(b.used, 8 + ts.size());
  EXPECT_EQ(static_cast<uint8_t>(mem[0]), ts.size());
  EXPECT_EQ(std::string(mem.data() + 4, ts.size()), ts);
  const size_t l = static_cast<uint8_t>(mem[4 + ts.size()]) |
                   static_cast<size_t>(static_cast<uint8_t>(mem[5 + ts.size()])) << 8;
  EXPECT_EQ(b.used, 8 + ts.size() + l);
  // The 22 bytes are the OS name without spaces, 0, the log name and the sequence number 10 set
  // above.
  EXPECT_EQ(std::string(mem.data() + 8 + ts.size(), 22), "WindowsXP\t0\tSystem\t10\t");
  const size_t used = b.used;
  elc_classic_event ev = sample();
  ev.message = std::string(200, 'm');
  // A 200-byte message outgrows the bytes left, giving -3; used stays put, so no partial record
  // remains.
  EXPECT_EQ(elc_write_classic_event(&b, &h, "System", ev), -3);
  EXPECT_EQ(b.used, used);
  b.used = b.capacity - 10;
  // With only 10 bytes free the call fails with -2 instead, and again writes nothing.
  EXPECT_EQ(elc_write_classic_event(&b, &h, "System", sample()), -2);
  EXPECT_EQ(b.used, b.capacity - 10);
}

}  // namespace
