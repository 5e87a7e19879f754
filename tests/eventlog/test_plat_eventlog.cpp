// Classic event logs: files written by the layer, read back with the
// classic API's semantics and by an independent reader (evtexport), a
// wrapped log, clearing, remote hosts with credentials, and corrupt files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog/plat_eventlog.h"
#include "fs/plat_file.h"
#include "kobj/plat_winerr.h"
#include "net/plat_hostnet.h"
#include "registry/plat_registry.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"
#include "text/plat_utf16.h"

namespace fs = std::filesystem;

namespace {

// Key path of the per-log settings; a log's name is appended to it, both in configure and where a
// test points an extra log at a file of its own.
const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

// Assembles a little-endian 32-bit value byte by byte, so the result does not depend on host byte
// order or on the alignment of p; for example the bytes 01 02 00 00 give 0x201.
uint32_t u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Little-endian 16-bit read; the bytes are promoted to int before the shift, and the cast keeps
// the low 16 bits.
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads UTF-16LE units from rec + off up to the first unit whose two bytes are both zero, and
// returns them as UTF-8; there is no length argument, so the record must hold that terminator.
std::string text_at(const uint8_t *rec, uint32_t off) {
  std::u16string s;
  for (uint32_t p = off; rec[p] != 0 || rec[p + 1] != 0; p += 2) s.push_back(static_cast<char16_t>(u16(rec + p)));
  return plat_utf16_to_utf8(s);
}

// One record as evtexport shows it (without the data, which it does not
// show); carriage returns dropped on both sides of a comparison.
std::string describe(const uint8_t *rec) {
  // Indexed by the record's event type; index 3 is left blank, and any type above 4 prints "?" at
  // the line that uses the table.
  static const char *const kTypes[] = {"Success", "Error", "Warning", "", "Information"};
  char line[256];
  std::string out;
  // Both record times are seconds since 1970 and are printed in UTC, so the text does not depend
  // on the test machine's time zone.
  auto stamp = [&](uint32_t t) {
    const time_t tt = t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[64];
    strftime(b, sizeof b, "%b %d, %Y %H:%M:%S UTC", &tm);
    return std::string(b);
  };
  // Offset 8 holds the record number, 12 and 16 the two times, 20 the event identifier, 24 the
  // type, 26 the string count, 28 the category, 36 the offset of the first string, and 40/44 the
  // SID length and offset.
  snprintf(line, sizeof line, "Event number\t\t\t: %u\n", u32(rec + 8));
  out += line;
  out += "Creation time\t\t\t: " + stamp(u32(rec + 12)) + "\n";
  out += "Written time\t\t\t: " + stamp(u32(rec + 16)) + "\n";
  const uint16_t type = u16(rec + 24);
  snprintf(line, sizeof line, "Event type\t\t\t: %s event (%u)\n", type <= 4 ? kTypes[type] : "?", type);
  out += line;
  // A SID length of zero means the record has no user, and then the SID line is left out.
  if (u32(rec + 40) != 0) {
    std::u16string sid;
    plat_convert_sid_to_string_sid(rec + u32(rec + 44), u32(rec + 40), &sid);
    out += "User security identifier\t: " + plat_utf16_to_utf8(sid) + "\n";
  }
  const std::string source = text_at(rec, 56);
  // The computer name starts right after the source name and its two-byte terminator: for
  // "TestSource", 10 units, that is 56 + 20 + 2 = 78, the same 56 + 22 used in the remote test.
  const std::string computer = text_at(rec, 56 + 2 * static_cast<uint32_t>(plat_utf8_to_utf16(source).size()) + 2);
  out += "Computer name\t\t\t: " + computer + "\n";
  out += "Source name\t\t\t: " + source + "\n";
  snprintf(line, sizeof line, "Event category\t\t\t: %u\n", u16(rec + 28));
  out += line;
  snprintf(line, sizeof line, "Event identifier\t\t: 0x%08x (%u)\n", u32(rec + 20), u32(rec + 20));
  out += line;
  const uint16_t n = u16(rec + 26);
  snprintf(line, sizeof line, "Number of strings\t\t: %u\n", n);
  out += line;
  uint32_t at = u32(rec + 36);
  // Strings lie back to back from the offset at 36; each step moves past one string and its
  // terminator.
  for (uint16_t i = 0; i < n; ++i) {
    const std::string s = text_at(rec, at);
    snprintf(line, sizeof line, "String: %u\t\t\t: ", i + 1);
    out += line + s + "\n";
    // The UTF-16 length is found by converting the UTF-8 text back, which gives the original count
    // only while that conversion round-trips.
    at += 2 * static_cast<uint32_t>(plat_utf8_to_utf16(s).size()) + 2;
  }
  // The blank line after each record separates records in evtexport's listing as well.
  return out + "\n";
}

// The first line where two listings differ ("" when they are equal), so
// that a failure does not print thousands of records.
std::string first_difference(const std::string &a, const std::string &b) {
  // Both texts are read line by line together; when one runs out first, its side is shown as
  // "<end>".
  std::istringstream x(a), y(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ha = static_cast<bool>(std::getline(x, la)), hb = static_cast<bool>(std::getline(y, lb));
    if (!ha && !hb) return "";
    if (!ha || !hb || la != lb)
      return "line " + std::to_string(line) + ": layer [" + (ha ? la : "<end>") + "] evtexport [" + (hb ? lb : "<end>") + "]";
  }
}

// Comparisons run on text with every '\r' removed, so line-ending style never counts as a
// difference.
std::string strip_cr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// evtexport's listing of the records, from the first one on ("" when it
// is not installed).
std::string evtexport(const std::string &path) {
  // The empty result doubles as "not installed"; callers then skip the comparison or the test.
  if (access("/usr/bin/evtexport", X_OK) != 0) return "";
  // mkstemp makes a unique file name; its descriptor is closed at once because only the shell
  // redirection writes to the file.
  char out[] = "/tmp/cv-evtexport-XXXXXX";
  const int fd = mkstemp(out);
  EXPECT_GE(fd, 0);
  close(fd);
  // The paths are wrapped in single quotes so the shell takes a path with spaces as one word;
  // stderr is discarded so it never reaches the compared text.
  const std::string cmd = "/usr/bin/evtexport '" + path + "' >'" + out + "' 2>/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  unlink(out);
  // Anything before the first "Event number" is evtexport's own preamble, which describe never
  // produces, so it is cut off.
  const size_t first = t.find("Event number");
  return strip_cr(first == std::string::npos ? std::string() : t.substr(first));
}

// Every record of an open log, read forwards in blocks of the given size.
uint32_t read_all(plat_heventlog h, std::vector<std::vector<uint8_t>> *recs, uint32_t block = 0x40000,
                  uint32_t flags = PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ) {
  // Each call fills the buffer with whole records only; a record larger than block makes the read
  // fail, and that code is returned.
  std::vector<uint8_t> buf(block);
  while (true) {
    uint32_t got = 0, needed = 0;
    const uint32_t rc = plat_read_event_log(h, flags, 0, buf.data(), block, &got, &needed);
    // End of log is the normal way out, so it maps to 0; any other failure is handed back to the
    // caller.
    if (rc == PLAT_ERROR_HANDLE_EOF) return 0;
    if (rc != 0) return rc;
    // The first four bytes of each record are its length, which both moves the cursor and bounds
    // the copy.
    for (uint32_t at = 0; at < got; at += u32(&buf[at]))
      recs->emplace_back(buf.begin() + at, buf.begin() + at + u32(&buf[at]));
  }
}

// Builds the layer's side of a comparison with evtexport, with the same carriage-return stripping
// as the other side.
std::string describe_all(const std::vector<std::vector<uint8_t>> &recs) {
  std::string s;
  for (const auto &r : recs) s += describe(r.data());
  return strip_cr(s);
}

// Each test gets its own temporary root, pointed to by CVSYS_ROOT, so registry keys and log files
// never leak between tests; unsetting CVSYS_HOSTS keeps earlier host settings out.
struct EventLog : ::testing::Test {
  std::string root;
  void SetUp() override {
    char tmpl[] = "/tmp/cv-evt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("CVSYS_ROOT", root.c_str(), 1);
    unsetenv("CVSYS_HOSTS");
    // TestLog is the default log of writer() and reader(); it gets 0x80000 bytes and retention 0.
    configure(nullptr, "TestLog", 0x80000, 0);
  }
  void TearDown() override {
    // Undoes any impersonation from the remote test before the files are removed and the next test
    // runs.
    plat_revert_to_self();
    fs::remove_all(root);
  }
  // The log's key on a machine (made as the machine's administrator) and
  // the folder of its file.
  void configure(const char *machine, const char *log, uint32_t max_size, uint32_t retention) {
    // A remote machine is modelled as its own tree under root/hosts/<machine>.
    const std::string mroot = machine == nullptr ? root : root + "/hosts/" + machine;
    // The config folder must exist because the File value below names a file inside it.
    fs::create_directories(mroot + "/c/Windows/System32/config");
    plat_hkey hive = nullptr, k = nullptr;
    ASSERT_EQ(plat_reg_open_machine_hive(machine, &hive), 0);
    ASSERT_EQ(plat_reg_create_key(hive, (std::string(kLogKey) + log).c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
    // The value contains %SystemRoot%, so it is stored as an expandable string, and its size
    // counts the terminating zero.
    const std::string file = std::string("%SystemRoot%\\System32\\config\\") + log + ".Evt";
    ASSERT_EQ(plat_reg_set_value(k, "File", PLAT_REG_EXPAND_SZ, file.c_str(), static_cast<uint32_t>(file.size() + 1)), 0);
    ASSERT_EQ(plat_reg_set_value(k, "MaxSize", PLAT_REG_DWORD, &max_size, 4), 0);
    ASSERT_EQ(plat_reg_set_value(k, "Retention", PLAT_REG_DWORD, &retention, 4), 0);
    plat_reg_close_key(k);
    plat_reg_close_key(hive);
  }
  // The host path of the file that configure's File value names, for the local or a remote
  // machine.
  std::string file(const char *log = "TestLog", const char *machine = nullptr) {
    return (machine == nullptr ? root : root + "/hosts/" + machine) + "/c/Windows/System32/config/" + log + ".Evt";
  }
  // Writes as "TestSource", the source name that later appears at offset 56 of each record.
  plat_heventlog writer(const char *log = "TestLog", const char *machine = nullptr) {
    plat_heventlog h = nullptr;
    EXPECT_EQ(plat_event_log_open_admin(machine, log, "TestSource", &h), 0u);
    return h;
  }
  plat_heventlog reader(const char16_t *log = u"TestLog") {
    plat_heventlog h = nullptr;
    EXPECT_EQ(plat_open_event_log(nullptr, log, &h), 0u);
    return h;
  }
  // Each field cycles on i, so a run of events covers every type, 0 to 3 strings, records with and
  // without a SID, and 0 to 4 data bytes; for example i = 4 gives a warning, category 4, no
  // strings, SID S-1-5-18 and data {4, 5, 6, 7}.
  static plat_event_report event(uint32_t i) {
    plat_event_report e;
    e.type = (i % 3 == 0) ? PLAT_EVENTLOG_ERROR_TYPE : (i % 3 == 1 ? PLAT_EVENTLOG_WARNING_TYPE : PLAT_EVENTLOG_INFORMATION_TYPE);
    e.category = static_cast<uint16_t>(i % 7);
    e.event_id = 0x40000000u + i;
    e.time_generated = 1300000000u + i * 61;
    for (uint32_t k = 0; k < i % 4; ++k)
      e.strings.push_back(plat_utf8_to_utf16("string " + std::to_string(k) + " of event " + std::to_string(i) + " \xc3\xa9"));
    if (i % 2 == 0) {
      std::vector<uint8_t> sid;
      EXPECT_EQ(plat_convert_string_sid_to_sid(i % 4 == 0 ? u"S-1-5-18" : u"S-1-5-21-1-2-3-1001", &sid), 0u);
      e.sid = sid;
    }
    for (uint32_t k = 0; k < i % 5; ++k) e.data.push_back(static_cast<uint8_t>(i + k));
    return e;
  }
  // Record numbers start at 1, so in a new log event(i) becomes record i + 1.
  void write_events(plat_heventlog w, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < from + n; ++i) {
      uint32_t number = 0;
      ASSERT_EQ(plat_report_event(w, event(i), &number), 0u) << i;
    }
  }
};

TEST_F(EventLog, WrittenRecordsReadBackWithTheClassicSemantics) {
  plat_heventlog w = writer();
  plat_heventlog h = reader();
  uint32_t count = 99, oldest = 99;
  ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(h, &oldest), 0u);
  // A log whose file does not exist yet reads as empty, with 0 as the oldest record number.
  EXPECT_EQ(count, 0u) << "no file yet: an empty log";
  EXPECT_EQ(oldest, 0u);
  uint8_t buf[0x2000];
  uint32_t got = 0, needed = 0;
  EXPECT_EQ(plat_read_event_log(h, 5, 0, buf, sizeof buf, &got, &needed), PLAT_ERROR_HANDLE_EOF);

  write_events(w, 0, 6);
  ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(h, &oldest), 0u);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(oldest, 1u);

  // Fields of one record, as written.
  ASSERT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, 5, buf, 1, &got, &needed),
            PLAT_ERROR_INSUFFICIENT_BUFFER);
  const uint32_t len5 = needed;
  ASSERT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, 5, buf, len5, &got, &needed), 0u);
  ASSERT_EQ(got, len5);
  plat_eventlogrecord r;
  // The header is copied out instead of cast in place, so the byte buffer's alignment does not
  // matter.
  std::memcpy(&r, buf, sizeof r);
  EXPECT_EQ(r.RecordNumber, 5u);
  EXPECT_EQ(r.EventID, 0x40000004u);
  EXPECT_EQ(r.EventType, PLAT_EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r.EventCategory, 4);
  // Record 5 is event(4), so every value checked here follows from event(4).
  EXPECT_EQ(r.TimeGenerated, 1300000000u + 4 * 61);
  EXPECT_EQ(r.NumStrings, 0);
  EXPECT_EQ(r.DataLength, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf + r.DataOffset, buf + r.DataOffset + 4), (std::vector<uint8_t>{4, 5, 6, 7}));
  // S-1-5-18 has one sub-authority: 8 bytes of header plus 4 give 12.
  EXPECT_EQ(r.UserSidLength, 12u);
  EXPECT_EQ(text_at(buf, 56), "TestSource");
  EXPECT_EQ(r.Length % 4, 0u);

  // Sequential reads go on after the seek; several records per call.
  ASSERT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 0, buf, sizeof buf, &got, &needed), 0u);
  // The seek read left the position after record 5, so a sequential read goes on at record 6, and
  // the next read finds the end.
  EXPECT_EQ(u32(buf + 8), 6u);
  EXPECT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 0, buf, sizeof buf, &got, &needed),
            PLAT_ERROR_HANDLE_EOF);
  // Backwards from record 3: 3, 2, 1.
  ASSERT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_BACKWARDS_READ, 3, buf, sizeof buf, &got, &needed), 0u);
  std::vector<uint32_t> numbers;
  for (uint32_t at = 0; at < got; at += u32(buf + at)) numbers.push_back(u32(buf + at + 8));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 2, 1}));
  // A fresh handle reads backwards from the newest.
  plat_heventlog back = reader();
  // needed then gives record 6's length; adding 8 bytes leaves room for that record but not for
  // another whole one, so only one comes back.
  ASSERT_EQ(plat_read_event_log(back, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_BACKWARDS_READ, 0, buf, 1, &got, &needed),
            PLAT_ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(plat_read_event_log(back, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_BACKWARDS_READ, 0, buf, needed + 8, &got, &needed), 0u);
  EXPECT_EQ(u32(buf + 8), 6u);
  EXPECT_EQ(got, u32(buf)) << "only whole records";
  plat_close_event_log(back);

  // Seeking to the number just past the newest gives end of file, any further number or 0 is
  // rejected, and so are mixed seek and sequential reads and reads with no direction or with both.
  struct {
    uint32_t flags, record;
    uint32_t code;
  } errors[] = {
      {PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, 7, PLAT_ERROR_HANDLE_EOF},  // just past the newest
      {PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, 8, PLAT_ERROR_INVALID_PARAMETER},
      {PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, 0, PLAT_ERROR_INVALID_PARAMETER},
      {PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_FORWARDS_READ, 1, PLAT_ERROR_INVALID_PARAMETER},
      {PLAT_EVENTLOG_SEEK_READ, 1, PLAT_ERROR_INVALID_PARAMETER},
      {PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ | PLAT_EVENTLOG_BACKWARDS_READ, 1, PLAT_ERROR_INVALID_PARAMETER},
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.record);
    EXPECT_EQ(plat_read_event_log(h, e.flags, e.record, buf, sizeof buf, &got, &needed), e.code);
  }
  uint8_t info[20];
  ASSERT_EQ(plat_get_event_log_information(h, PLAT_EVENTLOG_FULL_INFO, info, sizeof info, &needed), 0u);
  // The first word of the full-information reply is 0 here because this log is not full.
  EXPECT_EQ(u32(info), 0u);
  EXPECT_EQ(plat_get_event_log_information(h, PLAT_EVENTLOG_FULL_INFO, info, 2, &needed), PLAT_ERROR_INSUFFICIENT_BUFFER);
  // The reply needs four bytes, and that size is reported even when the buffer is too small.
  EXPECT_EQ(needed, 4u);
  plat_close_event_log(h);
  plat_close_event_log(w);
  // An unknown log opens Application, as on Windows.
  configure(nullptr, "Application", 0x80000, 0);
  plat_heventlog app = nullptr;
  ASSERT_EQ(plat_open_event_log(nullptr, u"NoSuchLog", &app), 0u);
  EXPECT_NE(plat_event_log_file_path(app).find("Application.Evt"), std::string::npos);
  plat_close_event_log(app);
}

TEST_F(EventLog, AWrappedLogKeepsTheNewestRecordsAndAnIndependentReaderAgrees) {
  // 0x4000 bytes with retention 0 lets the 400 records below overwrite the oldest ones.
  configure(nullptr, "Small", 0x4000, 0);
  plat_heventlog w = writer("Small");
  write_events(w, 0, 400);
  plat_heventlog h = reader(u"Small");
  uint32_t count = 0, oldest = 0;
  ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(h, &oldest), 0u);
  EXPECT_GT(oldest, 1u) << "the oldest records were overwritten";
  // Numbering stays gapless from 1 to 400, so the oldest remaining number plus the count is always
  // 401.
  EXPECT_EQ(oldest + count, 401u);
  struct stat st;
  ASSERT_EQ(stat(file("Small").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x4000) << "a wrapped log keeps its maximum size";
  std::vector<std::vector<uint8_t>> recs;
  // Small blocks force many read calls and test that each call stops at a record boundary.
  ASSERT_EQ(read_all(h, &recs, 0x1000), 0u);
  ASSERT_EQ(recs.size(), count);
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(u32(recs[i].data() + 8), oldest + i);
  // Backwards gives the same records in reverse.
  plat_heventlog back = reader(u"Small");
  std::vector<std::vector<uint8_t>> rev;
  // Read backwards in even smaller blocks; reversed, this list must equal the forward one byte for
  // byte.
  ASSERT_EQ(read_all(back, &rev, 0x800, PLAT_EVENTLOG_SEQUENTIAL_READ | PLAT_EVENTLOG_BACKWARDS_READ), 0u);
  std::reverse(rev.begin(), rev.end());
  EXPECT_EQ(rev, recs);
  plat_close_event_log(back);
  const std::string ref = evtexport(file("Small"));
  if (!ref.empty()) {
    EXPECT_EQ(first_difference(describe_all(recs), ref), "");
  }
  // Seek reads anywhere in the ring, the split record included.
  uint8_t buf[0x400];
  uint32_t got = 0, needed = 0;
  // Seeking every seventh record spreads the seeks over the ring, the record split across its end
  // included.
  for (uint32_t n = oldest; n < oldest + count; n += 7) {
    ASSERT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, n, buf, sizeof buf, &got, &needed), 0u);
    EXPECT_EQ(u32(buf + 8), n);
  }
  // The record just below the oldest was overwritten, so asking for it is an invalid parameter,
  // not end of file.
  EXPECT_EQ(plat_read_event_log(h, PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ, oldest - 1, buf, sizeof buf, &got, &needed),
            PLAT_ERROR_INVALID_PARAMETER);
  plat_close_event_log(h);
  plat_close_event_log(w);

  // A log that may not overwrite reports itself full.
  configure(nullptr, "Keep", 0x1000, 0xFFFFFFFFu);
  plat_heventlog k = writer("Keep");
  uint32_t rc = 0, n = 0;
  for (uint32_t i = 0; i < 100 && rc == 0; ++i) rc = plat_report_event(k, event(i), &n);
  EXPECT_EQ(rc, PLAT_ERROR_LOG_FILE_FULL);
  plat_heventlog kr = reader(u"Keep");
  uint8_t info[4];
  ASSERT_EQ(plat_get_event_log_information(kr, 0, info, 4, &needed), 0u);
  // Once full, the log reports 1 in the full flag, and its oldest record stays 1 because nothing
  // was overwritten.
  EXPECT_EQ(u32(info), 1u);
  ASSERT_EQ(plat_get_oldest_event_log_record(kr, &oldest), 0u);
  EXPECT_EQ(oldest, 1u);
  plat_close_event_log(kr);
  plat_close_event_log(k);
}

// Forty records cover every combination that event(i) makes.
TEST_F(EventLog, UnwrappedLogMatchesTheIndependentReader) {
  plat_heventlog w = writer();
  write_events(w, 0, 40);
  plat_heventlog h = reader();
  std::vector<std::vector<uint8_t>> recs;
  ASSERT_EQ(read_all(h, &recs), 0u);
  ASSERT_EQ(recs.size(), 40u);
  const std::string ref = evtexport(file());
  // Skipped only after the layer's own reading has been checked.
  if (ref.empty()) GTEST_SKIP() << "evtexport (libevt-utils) is not installed";
  EXPECT_EQ(first_difference(describe_all(recs), ref), "");
  plat_close_event_log(h);
  plat_close_event_log(w);
}

TEST_F(EventLog, ClearingMakesANewFileWithANewCreationTime) {
  plat_heventlog w = writer();
  write_events(w, 0, 5);
  const std::u16string path = plat_utf8_to_utf16(plat_event_log_file_path(w));
  // The layer reports the file by its Windows path, not by its host path under root.
  EXPECT_EQ(plat_utf16_to_utf8(path), "C:\\Windows\\System32\\config\\TestLog.Evt");
  plat_file_attribute_data a1, a2, a3;
  ASSERT_EQ(plat_get_file_attributes_ex(path.c_str(), &a1), 0u);
  // The pause makes the next write time differ measurably from the creation time.
  usleep(20000);
  write_events(w, 5, 3);
  ASSERT_EQ(plat_get_file_attributes_ex(path.c_str(), &a2), 0u);
  EXPECT_EQ(a2.creation_time, a1.creation_time) << "appending keeps the creation time";
  EXPECT_GT(a2.last_write_time, a1.creation_time);
  plat_heventlog h = reader();
  uint8_t buf[0x1000];
  uint32_t got = 0, needed = 0;
  // Reads the first record so the handle has a position in the old file before the clear.
  ASSERT_EQ(plat_read_event_log(h, 5, 0, buf, 200, &got, &needed), 0u);

  ASSERT_EQ(plat_clear_event_log(w, u"C:\\backup.evt"), 0u);
  // The backup file now exists, so a second clear that names it fails.
  EXPECT_EQ(plat_clear_event_log(w, u"C:\\backup.evt"), PLAT_ERROR_ALREADY_EXISTS);
  ASSERT_EQ(plat_get_file_attributes_ex(path.c_str(), &a3), 0u);
  EXPECT_NE(a3.creation_time, a1.creation_time);
  uint32_t count = 9, oldest = 9;
  ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(h, &oldest), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(oldest, 0u);
  // The open handle follows the new file; numbering starts again.
  EXPECT_EQ(plat_read_event_log(h, 5, 0, buf, sizeof buf, &got, &needed), PLAT_ERROR_HANDLE_EOF);
  write_events(w, 100, 1);
  ASSERT_EQ(plat_read_event_log(h, 5, 0, buf, sizeof buf, &got, &needed), 0u);
  EXPECT_EQ(u32(buf + 8), 1u);
  // The backup is the log as it was.
  plat_heventlog b = nullptr;
  // The backup is opened by registering a log whose File value is the backup's path, as a plain
  // string without expansion.
  configure(nullptr, "Backup", 0x80000, 0);
  plat_hkey k = nullptr;
  ASSERT_EQ(plat_reg_open_key(PLAT_HKEY_LOCAL_MACHINE, (std::string(kLogKey) + "Backup").c_str(), PLAT_KEY_ALL_ACCESS, &k), 0);
  const char backup[] = "C:\\backup.evt";
  ASSERT_EQ(plat_reg_set_value(k, "File", PLAT_REG_SZ, backup, sizeof backup), 0);
  plat_reg_close_key(k);
  ASSERT_EQ(plat_open_event_log(nullptr, u"Backup", &b), 0u);
  ASSERT_EQ(plat_get_number_of_event_log_records(b, &count), 0u);
  // 5 + 3 events were written before the clear.
  EXPECT_EQ(count, 8u);
  plat_close_event_log(b);
  plat_close_event_log(h);
  plat_close_event_log(w);
}

TEST_F(EventLog, RemoteLogsNeedTheHostsCredentials) {
  // The host's folder has to exist before its hive can be opened.
  fs::create_directories(root + "/hosts/127.0.0.2");
  configure("127.0.0.2", "System", 0x80000, 0);
  ASSERT_EQ(plat_account_set("127.0.0.2", "ops", "pw", nullptr, nullptr), 0u);
  plat_heventlog w = writer("System", "127.0.0.2");
  write_events(w, 0, 3);
  plat_close_event_log(w);
  // Every case first reverts to the test's own identity; a null user keeps that identity,
  // otherwise the new credentials are used for remote access.
  auto as = [&](const char16_t *user, const char16_t *pw) {
    plat_revert_to_self();
    if (user == nullptr) return;
    plat_handle t = nullptr;
    ASSERT_EQ(plat_logon_user(user, u".", pw, PLAT_LOGON32_LOGON_NEW_CREDENTIALS, 0, &t), 0u);
    ASSERT_EQ(plat_impersonate_logged_on_user(t), 0u);
    plat_close_handle(t);
  };
  // The cases run in order against a running daemon: no credentials, a wrong password, an unknown
  // host, good credentials, and a server name without backslashes with the user name in capitals.
  struct {
    const char16_t *server, *user, *pw;
    uint32_t code;
  } cases[] = {
      {u"\\\\127.0.0.2", nullptr, nullptr, 5},
      {u"\\\\127.0.0.2", u"ops", u"bad", 1326},
      {u"\\\\127.0.0.9", u"ops", u"pw", 53},
      {u"\\\\127.0.0.2", u"ops", u"pw", 0},
      {u"127.0.0.2", u"OPS", u"pw", 0},
  };
  // Good credentials reach nothing while the host serves no event-log pipe.
  as(u"ops", u"pw");
  plat_heventlog none = nullptr;
  // Good credentials alone fail while no daemon runs, and the handle stays null.
  EXPECT_EQ(plat_open_event_log(u"\\\\127.0.0.2", u"System", &none), 1722u);
  EXPECT_EQ(none, nullptr);
  pid_t daemon = 0;
  ASSERT_EQ(plat_host_daemon_spawn("127.0.0.2", &daemon), 0u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    as(c.user, c.pw);
    plat_heventlog h = nullptr;
    ASSERT_EQ(plat_open_event_log(c.server, u"System", &h), c.code);
    if (h == nullptr) continue;
    // A remote log is reached through the host's administrative share.
    EXPECT_EQ(plat_event_log_file_path(h), "\\\\127.0.0.2\\C$\\Windows\\System32\\config\\System.Evt");
    uint32_t count = 0;
    ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
    EXPECT_EQ(count, 3u);
    std::vector<std::vector<uint8_t>> recs;
    ASSERT_EQ(read_all(h, &recs), 0u);
    // The computer name follows "TestSource" at 56 + 22, and is the host's name, not the local
    // machine's.
    EXPECT_EQ(text_at(recs[0].data(), 56 + 22), "127.0.0.2") << "the host's name as computer name";
    plat_close_event_log(h);
  }
  EXPECT_EQ(plat_host_daemon_stop(daemon), 0u);
}

TEST_F(EventLog, CorruptFilesGiveError1500) {
  plat_heventlog w = writer();
  // Four events give records 1 to 4; event(3), record 4, has three strings.
  write_events(w, 0, 4);  // records 1..4; record 4 has 3 strings
  plat_close_event_log(w);
  std::vector<uint8_t> good;
  {
    std::ifstream in(file(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Offsets of the records.
  std::vector<size_t> at;
  // Records start at 0x30 and are walked by their length fields; the end of record 4 is where the
  // end-of-file record begins.
  for (size_t p = 0x30; at.size() < 4; p += u32(&good[p])) at.push_back(p);
  const size_t eof = at[3] + u32(&good[at[3]]);
  using damage_fn = std::function<void(std::vector<uint8_t> &)>;
  // Writes a 32-bit value little-endian at p, the same byte order that u32 reads.
  auto put = [](std::vector<uint8_t> &b, size_t p, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[p + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint32_t kSeek = PLAT_EVENTLOG_SEEK_READ | PLAT_EVENTLOG_FORWARDS_READ;
  // Damage to the header or the end-of-file record fails even counting; damage inside one record
  // leaves the count and fails only the seek read of that record.
  struct {
    const char *what;
    damage_fn damage;
    uint32_t count_rc;   // plat_get_number_of_event_log_records
    uint32_t count;
    uint32_t record;     // the record a seek read then asks for
    uint32_t read_rc;
  } cases[] = {
      {"intact", [](std::vector<uint8_t> &) {}, 0, 4, 4, 0},
      {"truncated in the header", [](std::vector<uint8_t> &b) { b.resize(40); }, 1500, 4, 1, 1500},
      {"truncated inside a record", [&](std::vector<uint8_t> &b) { b.resize(at[2] + 20); }, 1500, 4, 1, 1500},
      {"wrong signature", [](std::vector<uint8_t> &b) { b[4] = 'X'; }, 1500, 4, 1, 1500},
      {"wrong end-of-file record", [&](std::vector<uint8_t> &b) { put(b, eof + 4, 0); }, 1500, 4, 1, 1500},
      {"end-of-file record that names another place", [&](std::vector<uint8_t> &b) { put(b, eof + 24, 0x30); }, 1500, 4, 1, 1500},
      {"record length past the file", [&](std::vector<uint8_t> &b) { put(b, at[1], 0x100000); }, 0, 4, 2, 1500},
      {"record length below the fixed part", [&](std::vector<uint8_t> &b) { put(b, at[1], 8); }, 0, 4, 2, 1500},
      {"trailing length differs", [&](std::vector<uint8_t> &b) { put(b, at[2] - 4, 12); }, 0, 4, 2, 1500},
      {"string offset outside the record", [&](std::vector<uint8_t> &b) { put(b, at[3] + 36, 0x7000); }, 0, 4, 4, 1500},
      {"strings without terminator", [&](std::vector<uint8_t> &b) {
         const uint32_t len = u32(&b[at[3]]), so = u32(&b[at[3] + 36]);
         for (size_t p = at[3] + so; p < at[3] + len - 4; ++p) b[p] = 'x';
       }, 0, 4, 4, 1500},
      {"SID offset outside the record", [&](std::vector<uint8_t> &b) { put(b, at[0] + 44, 0xFFFFFFF0u); }, 0, 4, 1, 1500},
      {"SID length past the record", [&](std::vector<uint8_t> &b) { put(b, at[0] + 40, 0x1000); }, 0, 4, 1, 1500},
      {"data past the record", [&](std::vector<uint8_t> &b) { put(b, at[1] + 48, 0x1000); }, 0, 4, 2, 1500},
      {"header lies about the oldest record", [](std::vector<uint8_t> &b) { b[28] = 2; }, 0, 3, 3, 1500},
      {"record number out of sequence", [&](std::vector<uint8_t> &b) { put(b, at[1] + 8, 9); }, 0, 4, 2, 1500},
      {"dirty header with stale values: the end-of-file record wins", [&](std::vector<uint8_t> &b) {
         // Sets a flag bit in the header and writes stale values at 20 and 24; the record still
         // reads, with a count of 4.
         b[36] |= 1;
         put(b, 20, static_cast<uint32_t>(at[2]));
         put(b, 24, 3);
       }, 0, 4, 4, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.damage(b);
    // Each case rewrites the whole file before a new handle opens it, so every handle sees only
    // that case's damage.
    std::ofstream(file(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    plat_heventlog h = reader();
    uint32_t count = 0;
    EXPECT_EQ(plat_get_number_of_event_log_records(h, &count), c.count_rc);
    // The count is checked only when counting succeeded.
    if (c.count_rc == 0) {
      EXPECT_EQ(count, c.count);
    }
    std::vector<uint8_t> buf(0x10000);
    uint32_t got = 0, needed = 0;
    // One seek read per case, to the record the case expects to be readable or damaged.
    EXPECT_EQ(plat_read_event_log(h, kSeek, c.record, buf.data(), static_cast<uint32_t>(buf.size()), &got, &needed), c.read_rc);
    if (c.read_rc == 0) {
      EXPECT_EQ(u32(buf.data() + 8), c.record);
    }
    plat_close_event_log(h);
  }
}

// A real log file, checked against counts known for that sample and, if installed, against
// evtexport.
TEST(SampleEvt, RealWrappedDirtyLogReadsLikeTheIndependentReader) {
  const char kPath[] = "/work/shared/data/evt/SysEvent.Evt";
  struct stat st;
  if (stat(kPath, &st) != 0) GTEST_SKIP() << "sample data absent";
  char tmpl[] = "/tmp/cv-evts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("CVSYS_ROOT", root.c_str(), 1);
  plat_hkey k = nullptr;
  // Only the registry lives under the temporary root; the File value holds the sample's host path
  // as it stands.
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, (std::string(kLogKey) + "System").c_str(), PLAT_KEY_ALL_ACCESS, &k, nullptr), 0);
  ASSERT_EQ(plat_reg_set_value(k, "File", PLAT_REG_SZ, kPath, sizeof kPath), 0);
  plat_reg_close_key(k);
  plat_heventlog h = nullptr;
  ASSERT_EQ(plat_open_event_log(nullptr, u"System", &h), 0u);
  uint32_t count = 0, oldest = 0;
  ASSERT_EQ(plat_get_number_of_event_log_records(h, &count), 0u);
  ASSERT_EQ(plat_get_oldest_event_log_record(h, &oldest), 0u);
  EXPECT_EQ(count, 6063u);
  EXPECT_EQ(oldest, 1392u);
  std::vector<std::vector<uint8_t>> recs;
  ASSERT_EQ(read_all(h, &recs), 0u);
  ASSERT_EQ(recs.size(), 6063u);
  const std::string ref = evtexport(kPath);
  if (!ref.empty()) {
    EXPECT_EQ(first_difference(describe_all(recs), ref), "");
  }
  plat_close_event_log(h);
  // The temporary root is removed, but CVSYS_ROOT is left pointing at it.
  fs::remove_all(root);
}

}  // namespace
