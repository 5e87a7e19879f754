// Modules as data: real message DLLs built with MinGW (PE32 and PE32+,
// several languages, ANSI and UTF-16 entries) formatted exactly, the real
// sample PE, and malformed modules that must fail cleanly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fs/plat_file.h"
#include "pe/plat_module.h"
#include "pe_writer.h"
#include "registry/plat_registry.h"
#include "text/plat_utf16.h"

namespace fs = std::filesystem;
using namespace pe_fixture;

namespace {

// Message compiler source for the test DLLs, in three languages. Message 1 takes two inserts,
// 0x1000 exercises insert formats and escapes, and 2 carries an Informational severity. The German
// text ends in non-ASCII bytes that must come out the same from the ANSI and UTF-16 builds.
const char kMc[] =
    "LanguageNames=(English=0x409:MSG00409)\n"
    "LanguageNames=(German=0x407:MSG00407)\n"
    "LanguageNames=(Japanese=0x411:MSG00411)\n"
    "\n"
    "MessageId=1\n"
    "Language=English\n"
    "Service %1 entered the %2 state.\n"
    ".\n"
    "Language=German\n"
    "Dienst %1 hat den Zustand %2 erreicht \xc3\xa4.\n"
    ".\n"
    "Language=Japanese\n"
    "neutral %1\n"
    ".\n"
    "\n"
    "MessageId=0x1000\n"
    "Language=English\n"
    "[%1!5s!] [%2!-4s!] %3!d! %4!08X! %5!I64u! %6!*.*s!%n"
    "line%ttab%bsp %% %. %! %r|%x end%0 never\n"
    ".\n"
    "Language=German\n"
    "nur deutsch\n"
    ".\n"
    "Language=Japanese\n"
    "neutral\n"
    ".\n"
    "\n"
    "MessageId=2\n"
    "Severity=Informational\n"
    "Language=English\n"
    "no inserts here\n"
    ".\n"
    "Language=German\n"
    "keine\n"
    ".\n"
    "Language=Japanese\n"
    "keine\n"
    ".\n";

// The DLLs are built once in SetUpTestSuite and shared by every test in the suite. Without MinGW
// the build is skipped and each test skips in SetUp.
struct Modules : ::testing::Test {
  static std::string dir;
  static std::string unicode_dll, ansi_dll, plus_dll;
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cv-pe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The machine root points into the suite's temporary folder, so whatever the code under test
    // keeps below that root stays inside it and is removed afterwards.
    setenv("CVSYS_ROOT", (dir + "/root").c_str(), 1);
    // Returning early leaves the paths empty. SetUp skips before its emptiness asserts, so a
    // missing toolchain becomes a skip rather than a failure.
    if (!have_mingw()) return;
    unicode_dll = build_message_dll(dir, "uni", kMc, true);
    ansi_dll = build_message_dll(dir, "ansi", kMc, false);
    // The extra argument builds for x86_64, giving the PE32+ image the first test expects.
    plus_dll = build_message_dll(dir, "plus", kMc, true, "x86_64");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  void SetUp() override {
    if (!have_mingw()) GTEST_SKIP() << "MinGW binutils are not installed (scripts/setup)";
    ASSERT_FALSE(unicode_dll.empty());
    ASSERT_FALSE(ansi_dll.empty());
    ASSERT_FALSE(plus_dll.empty());
  }
  // The module is loaded as data without resolving references. EXPECT is used because gtest's
  // ASSERT cannot appear in a function returning a value, so callers assert that the handle is
  // non-null.
  static plat_hmodule load(const std::string &path) {
    plat_hmodule m = nullptr;
    EXPECT_EQ(plat_load_library_ex(plat_utf8_to_utf16(path).c_str(),
                                   PLAT_DONT_RESOLVE_DLL_REFERENCES | PLAT_LOAD_LIBRARY_AS_DATAFILE, &m),
              0u)
        << path;
    return m;
  }
};
// Static data members need one definition outside the class.
std::string Modules::dir, Modules::unicode_dll, Modules::ansi_dll, Modules::plus_dll;

// Formats a message; "error N" on failure.
std::string fmt(uint32_t flags, const void *src, uint32_t id, uint16_t lang,
                const std::vector<plat_format_arg> &args, uint32_t size = 512) {
  // The size counts UTF-16 units and is passed on unchanged, so the small-size calls below test
  // the function's own bound.
  std::vector<char16_t> buf(size);
  uint32_t len = 0;
  // An empty argument list is passed as null, the form used by calls that ignore inserts or need
  // none.
  const uint32_t rc = plat_format_message(flags, src, id, lang, buf.data(), size,
                                          args.empty() ? nullptr : args.data(),
                                          static_cast<uint32_t>(args.size()), &len);
  // Failures are folded into "error N", so each case compares either a text or a code through one
  // string.
  if (rc != 0) return "error " + std::to_string(rc);
  // The reported length must equal the terminated length, so the output is terminated right at
  // len.
  EXPECT_EQ(plat_wcslen(buf.data()), len);
  return plat_utf16_to_utf8(std::u16string_view(buf.data(), len));
}

TEST_F(Modules, MessagesOfEveryEntryKindAndLanguageFormatExactly) {
  // str gives a UTF-16 argument and str8 a UTF-8 one; both must insert identically.
  const std::vector<plat_format_arg> two = {plat_format_arg::str(u"Spooler"),
                                            plat_format_arg::str8("running")};
  // For message 0x1000, %3!d! prints -42 from its unsigned form, and %6!*.*s! takes width 6 and
  // precision 3 from the sixth and seventh arguments and the string from the eighth, so
  // "truncated" prints as "   tru".
  const std::vector<plat_format_arg> all = {
      plat_format_arg::str(u"ab"),      plat_format_arg::str(u"cd"),
      plat_format_arg::num(static_cast<uint32_t>(-42)), plat_format_arg::num(0xBEEF),
      plat_format_arg::num(12345678901234ull), plat_format_arg::num(6),
      plat_format_arg::num(3),          plat_format_arg::str(u"truncated")};
  const uint32_t kArray = PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY;
  const uint32_t kIgnore = PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS;
  // Each case runs against the UTF-16, ANSI and PE32+ builds, which must give identical results.
  for (const std::string *path : {&unicode_dll, &ansi_dll, &plus_dll}) {
    SCOPED_TRACE(*path);
    plat_hmodule m = load(*path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(plat_module_is_pe32_plus(m), path == &plus_dll);
    // Language 0x400 and 0 both end in English here. %n gives CRLF, %t a tab, %b a space and %r a
    // bare CR, while %x just gives x. %0 ends the text, so " never" is dropped, and ignoring
    // inserts still applies these escapes. 0x40000002 is message 2 with the severity bits its
    // Informational line adds, which is why plain id 2 fails.
    struct {
      uint32_t flags, id;
      uint16_t lang;
      const std::vector<plat_format_arg> *args;
      const char *want;
    } cases[] = {
        {kArray, 1, 0x409, &two, "Service Spooler entered the running state.\n"},
        {kArray, 1, 0x407, &two, "Dienst Spooler hat den Zustand running erreicht \xc3\xa4.\n"},
        {kArray, 1, 0x400, &two, "Service Spooler entered the running state.\n"},
        {kArray, 1, 0, &two, "Service Spooler entered the running state.\n"},
        {kIgnore, 1, 0x409, nullptr, "Service %1 entered the %2 state.\n"},
        {kArray, 0x1000, 0x409, &all,
         "[   ab] [cd  ] -42 0000BEEF 12345678901234    tru\r\nline\ttab sp % . ! \r|x end"},
        {kIgnore, 0x1000, 0x409, nullptr,
         "[%1!5s!] [%2!-4s!] %3!d! %4!08X! %5!I64u! %6!*.*s!\r\nline\ttab sp % . ! \r|x end"},
        {kArray, 0x40000002, 0x409, nullptr, "no inserts here\n"},
        {kArray, 1, 0x409, nullptr, "error 87"},  // inserts without arguments
        {kArray, 0x1000, 0x409, &two, "error 87"},  // %3 beyond two arguments
        {kArray, 2, 0x409, &two, "error 317"},
        {kArray, 1, 0x40C, &two, "error 1815"},  // French asked exactly
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.want);
      EXPECT_EQ(fmt(c.flags, m, c.id, c.lang, c.args ? *c.args : std::vector<plat_format_arg>{}), c.want);
    }
    // The output size is checked: room for the text and its terminator.
    const std::string full = "Service Spooler entered the running state.\n";
    // A size equal to the text length leaves no room for the terminator and fails. One unit more
    // succeeds.
    EXPECT_EQ(fmt(kArray, m, 1, 0x409, two, static_cast<uint32_t>(full.size())), "error 122");
    EXPECT_EQ(fmt(kArray, m, 1, 0x409, two, static_cast<uint32_t>(full.size() + 1)), full);
    plat_free_library(m);
  }
}

TEST_F(Modules, TheMachinesLanguageComesFirstThenNeutralThenEnglish) {
  plat_hkey k = nullptr;
  // The machine language is read from this value, written as a hexadecimal string: "0407" becomes
  // 0x407.
  ASSERT_EQ(plat_reg_create_key(PLAT_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                                PLAT_KEY_ALL_ACCESS, &k, nullptr),
            0);
  auto set_lang = [&](const char *v) {
    ASSERT_EQ(plat_reg_set_value(k, "Default", PLAT_REG_SZ, v, static_cast<uint32_t>(strlen(v) + 1)), 0);
  };
  plat_resource r;
  set_lang("0407");
  EXPECT_EQ(plat_machine_language(), 0x407);
  plat_hmodule m = load(unicode_dll);
  ASSERT_NE(m, nullptr);
  // PLAT_LANG_USER_DEFAULT resolves through the machine language, so the German entry is chosen.
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), plat_res_id::number(1),
                               PLAT_LANG_USER_DEFAULT, &r),
            0u);
  EXPECT_EQ(r.language, 0x407);
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, m, 0x1000, 0x400, {}),
            "nur deutsch\n");
  // There is no 0x807 entry, so the entry with the same primary language, the low ten bits (0x07
  // in both), is taken.
  set_lang("0807");  // Swiss German: the same primary language
  plat_free_library(m);
  m = load(unicode_dll);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), plat_res_id::number(1), 0, &r), 0u);
  EXPECT_EQ(r.language, 0x407);
  set_lang("040C");  // French: not there, no neutral, English is next
  plat_free_library(m);
  m = load(unicode_dll);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), plat_res_id::number(1), 0, &r), 0u);
  EXPECT_EQ(r.language, 0x409);
  set_lang("0411");
  plat_free_library(m);
  m = load(unicode_dll);
  // With Japanese as the machine language, 0x400 selects the Japanese entry, whose text happens to
  // read "neutral %1".
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, m, 1, 0x400, {}),
            "neutral %1\n");
  plat_free_library(m);

  // Neutral comes before English; without either, the first language.
  std::vector<uint8_t> table = write_message_table({{1, {{1, u"x"}}}});
  std::vector<uint8_t> img = write_pe({{{11, {}}, {1, {}}, 0x407, table},
                                       {{11, {}}, {1, {}}, 0x409, table},
                                       {{11, {}}, {1, {}}, 0x000, table},
                                       {{11, {}}, {2, {}}, 0x411, table},
                                       {{11, {}}, {2, {}}, 0x412, table}});
  set_lang("040C");
  ASSERT_EQ(plat_load_module_from_memory(img.data(), img.size(), &m), 0u);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(11), plat_res_id::number(1), 0x400, &r), 0u);
  // French is absent for name 1, so neutral is preferred over English.
  EXPECT_EQ(r.language, 0x000);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(11), plat_res_id::number(2), 0x400, &r), 0u);
  // Name 2 has no preferred language at all, so the first language in its directory, 0x411, is
  // taken.
  EXPECT_EQ(r.language, 0x411);
  plat_free_library(m);
  // The value is removed so that later tests do not inherit a machine language.
  plat_reg_delete_value(k, "Default");
  plat_reg_close_key(k);
}

TEST_F(Modules, ResourcesAreFoundByNumberAndNameWithTheirLanguages) {
  // Resources are named by string and by number. The second argument selects a PE32+ image, as
  // checked below.
  std::vector<uint8_t> img = write_pe({
      {{0, u"WEVT_TEMPLATE"}, {1, {}}, 0, {'C', 'R', 'I', 'M'}},
      {{11, {}}, {1, {}}, 0x409, write_message_table({{5, {{0, u"five"}, {1, u"six"}}}})},
      {{0, u"MUI"}, {0, u"NAME"}, 0x409, {1, 2, 3}},
  }, true);
  plat_hmodule m = nullptr;
  ASSERT_EQ(plat_load_module_from_memory(img.data(), img.size(), &m), 0u);
  EXPECT_TRUE(plat_module_is_pe32_plus(m));
  plat_resource r;
  // Names match case-insensitively, so "wevt_template" finds "WEVT_TEMPLATE". Language 0 accepts
  // the only entry even though it is neutral.
  ASSERT_EQ(plat_find_resource(m, plat_res_id::text(u"wevt_template"), plat_res_id::number(1), 0, &r), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), r.size), "CRIM");
  ASSERT_EQ(plat_find_resource(m, plat_res_id::text(u"MUI"), plat_res_id::text(u"name"), 0x409, &r), 0u);
  EXPECT_EQ(r.size, 3u);
  // Each failure level has its own code: an unknown type, a known type with an unknown name, and a
  // known name without the asked language.
  EXPECT_EQ(plat_find_resource(m, plat_res_id::number(3), plat_res_id::number(1), 0, &r), 1813u);
  EXPECT_EQ(plat_find_resource(m, plat_res_id::number(11), plat_res_id::number(2), 0, &r), 1814u);
  EXPECT_EQ(plat_find_resource(m, plat_res_id::number(11), plat_res_id::number(1), 0x407, &r), 1815u);
  std::vector<plat_res_id> types;
  ASSERT_EQ(plat_enum_resource_types(m, &types), 0u);
  // Named types come first in sorted order and numbered ones after, which is the order the PE
  // resource directory keeps.
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].name, u"MUI");
  EXPECT_EQ(types[1].name, u"WEVT_TEMPLATE");
  EXPECT_EQ(types[2].id, 11);
  // The block at 5 holds 5 as ANSI text and 6 as UTF-16 text. Both format, and id 7, past the
  // block, fails.
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE, m, 6, 0, {}), "six");
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE, m, 5, 0, {}), "five");
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE, m, 7, 0, {}), "error 317");
  plat_free_library(m);
}

TEST(FormatString, InsertFormsAndEscapes) {
  // The third argument is a null string, which prints as "(null)".
  const std::vector<plat_format_arg> args = {plat_format_arg::str(u"x"), plat_format_arg::num(255),
                                             plat_format_arg::str(nullptr)};
  // %2!c! prints character 255 as two UTF-8 bytes, and %2!s! prints a number's digits. %11 asks
  // beyond three arguments and fails unless inserts are ignored. A missing closing "!" inserts %1
  // and keeps the rest. Flag value 1 sets a maximum width, which turns the text's own line breaks
  // into spaces while %n still breaks. A final lone "%" is kept.
  struct {
    const char16_t *text;
    uint32_t flags;
    const char *want;
  } cases[] = {
      {u"%1 %2!x! %2!#o! %2!c!", 0, "x ff 0377 \xc3\xbf"},
      {u"%2!-5u!| %2!+d! %2!hd! %3", 0, "255  | +255 255 (null)"},
      {u"%1!S! %1!ls! %1!hs! %2!s!", 0, "x x x 255"},
      {u"%1!d!", 0, "x"},  // a string under a numeric conversion: its text
      {u"%11 %1!bad!", 0, "error 87"},
      {u"%1!bad! %10", PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, "%1!bad! %10"},
      {u"%1!unterminated", 0, "x!unterminated"},
      {u"a\r\nb\nc%nd", 1, "a b c\r\nd"},  // a width mask: own line breaks become spaces
      {u"100%", 0, "100%"},
      {u"%0", 0, ""},
      {u"%q%\\%%%", 0, "q\\%%"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(plat_utf16_to_utf8(c.text));
    EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_STRING | PLAT_FORMAT_MESSAGE_ARGUMENT_ARRAY | c.flags, c.text, 0,
                  0, args),
              c.want);
  }
  // System messages need no module. Code 5 gives this text, ending in CRLF.
  EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_SYSTEM | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, {}),
            "Access is denied.\r\n");
}

TEST(MalformedModules, GiveErrorsAndNeverReadOutside) {
  std::vector<size_t> blocks;
  // blocks receives the offset, within the table, of each block's entries. The first block holds
  // id 1 as UTF-16 "one" and id 2 as ANSI "two"; the second holds id 10.
  const std::vector<uint8_t> table = write_message_table({{1, {{1, u"one"}, {0, u"two"}}}, {10, {{1, u"ten"}}}}, &blocks);
  layout l;
  // l records where the headers and resource structures sit in the image, so each case can damage
  // exactly one field.
  const std::vector<uint8_t> good = write_pe({{{11, {}}, {1, {}}, 0x409, table}}, false, &l);
  // table_at(off) is the file offset off bytes into the message table: 0 is the block count, 4, 8
  // and 12 the first block's low id, high id and entries offset, and 16 and 20 the second block's
  // low and high ids.
  auto table_at = [&](size_t off) { return l.data[0] + off; };
  struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
    // The find and format codes are checked only when the load code is 0.
    uint32_t load, find, format;  // expected codes (format of message 1)
  } cases[] = {
      {"intact", [](std::vector<uint8_t> &) {}, 0, 0, 0},
      {"truncated inside the headers", [](std::vector<uint8_t> &b) { b.resize(0x50); }, 193, 0, 0},
      {"e_lfanew past the end", [&](std::vector<uint8_t> &b) { put32(b, 0x3C, 0xFFFFFFF0u); }, 193, 0, 0},
      {"not MZ", [](std::vector<uint8_t> &b) { b[0] = 'X'; }, 193, 0, 0},
      {"unknown optional header", [](std::vector<uint8_t> &b) { put16(b, 0x58, 0x107); }, 193, 0, 0},
      {"no resource directory", [&](std::vector<uint8_t> &b) { put32(b, l.resource_dir_entry, 0); }, 0, 1812, 1812},
      {"resource section cut off", [&](std::vector<uint8_t> &b) { b.resize(l.rsrc + 8); }, 0, 1812, 1812},
      {"resource data outside the file", [&](std::vector<uint8_t> &b) { put32(b, l.data_entries[0], 0x7FFFFF00u); }, 0, 1812, 1812},
      {"resource data runs past its section", [&](std::vector<uint8_t> &b) { put32(b, l.data_entries[0] + 4, 0x10000); }, 0, 1812, 1812},
      {"entry count past the section", [&](std::vector<uint8_t> &b) { put16(b, l.root + 14, 0xFFFF); }, 0, 1812, 1812},
      {"type directory loops to the root", [&](std::vector<uint8_t> &b) { put32(b, l.type_dirs[0] + 16 + 4, 0x80000000u); }, 0, 1812, 1812},
      {"name directory loops to itself", [&](std::vector<uint8_t> &b) { put32(b, l.type_dirs[0] + 16 + 4, 0x80000000u | static_cast<uint32_t>(l.type_dirs[0] - l.rsrc)); }, 0, 1812, 1812},
      {"name string outside", [&](std::vector<uint8_t> &b) { put32(b, l.root + 16, 0xFFFFFF00u); }, 0, 1812, 1812},
      {"block count larger than the table", [&](std::vector<uint8_t> &b) { put32(b, table_at(0), 0x10000000u); }, 0, 0, 1812},
      {"range runs past the table", [&](std::vector<uint8_t> &b) { put32(b, table_at(8), 0xFFFFFFFFu); }, 0, 0, 1812},
      {"range of two entries runs past the table", [&](std::vector<uint8_t> &b) { put32(b, table_at(20), 11); }, 0, 0, 1812},
      {"overlapping ranges", [&](std::vector<uint8_t> &b) { put32(b, table_at(16), 2); put32(b, table_at(20), 2); }, 0, 0, 1812},
      {"low above high", [&](std::vector<uint8_t> &b) { put32(b, table_at(4), 3); }, 0, 0, 1812},
      {"entries offset outside", [&](std::vector<uint8_t> &b) { put32(b, table_at(12), 0x7FFF0000u); }, 0, 0, 1812},
      {"entry length below its header", [&](std::vector<uint8_t> &b) { put16(b, table_at(blocks[0]), 2); }, 0, 0, 1812},
      {"entry length past the table", [&](std::vector<uint8_t> &b) { put16(b, table_at(blocks[0]), 0xFFFC); }, 0, 0, 1812},
      {"UTF-16 text without terminator", [&](std::vector<uint8_t> &b) {
         // The first entry's text is filled with 'A' from after its 4-byte length-and-flags header
         // to its end, which overwrites the UTF-16 terminator. b[e] is the low byte of the length,
         // which holds the whole length for this short entry.
         const size_t e = table_at(blocks[0]);
         for (size_t k = e + 4; k < e + b[e]; ++k) b[k] = 'A';
       }, 0, 0, 1812},
      {"ANSI text without terminator", [&](std::vector<uint8_t> &b) {
         // The second entry, the ANSI "two", starts where the first ends: the first entry's start
         // plus its length.
         const size_t e = table_at(blocks[0]) + b[table_at(blocks[0])];
         for (size_t k = e + 4; k < e + b[e]; ++k) b[k] = 'A';
       }, 0, 0, 1812},
      {"unknown entry flags", [&](std::vector<uint8_t> &b) { put16(b, table_at(blocks[0]) + 2, 7); }, 0, 0, 1812},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.damage(b);
    plat_hmodule m = nullptr;
    ASSERT_EQ(plat_load_module_from_memory(b.data(), b.size(), &m), c.load);
    if (c.load != 0) {
      // A failed load must leave the handle null, so nothing is freed.
      EXPECT_EQ(m, nullptr);
      continue;
    }
    plat_resource r;
    EXPECT_EQ(plat_find_resource(m, plat_res_id::number(11), plat_res_id::number(1), 0, &r), c.find);
    const std::string want = c.format == 0 ? "one" : "error " + std::to_string(c.format);
    // Message 1 is the UTF-16 "one", so an intact table formats it, while a damaged table must
    // fail with a code.
    EXPECT_EQ(fmt(PLAT_FORMAT_MESSAGE_FROM_HMODULE | PLAT_FORMAT_MESSAGE_IGNORE_INSERTS, m, 1, 0, {}), want);
    std::vector<plat_res_id> ids;
    // Enumeration runs on every damaged module that loaded; its result is not checked here.
    plat_enum_resource_types(m, &ids);
    plat_free_library(m);
  }
  // A file that is not there, and one that is not a module.
  plat_hmodule m = nullptr;
  // A missing file and a file that is not a module give different codes.
  EXPECT_EQ(plat_load_library_ex(u"/nonexistent/x.dll", 3, &m), 3u);
  EXPECT_EQ(plat_load_library_ex(u"/etc/hostname", 3, &m), 193u);
}

TEST(SampleModule, RealPeWithTemplateAndMessageTable) {
  const char kPath[] = "/work/shared/data/pe/wrc-test-wevt_template.dll";
  struct stat st;
  // The test skips unless the sample file is present on this machine.
  if (stat(kPath, &st) != 0) GTEST_SKIP() << "sample data absent";
  plat_hmodule m = nullptr;
  ASSERT_EQ(plat_load_library_ex(plat_utf8_to_utf16(kPath).c_str(), 3, &m), 0u);
  EXPECT_FALSE(plat_module_is_pe32_plus(m));
  plat_resource r;
  ASSERT_EQ(plat_find_resource(m, plat_res_id::text(u"WEVT_TEMPLATE"), plat_res_id::number(1), 0, &r), 0u);
  // The size is checked before four bytes are read from r.data.
  ASSERT_GE(r.size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), 4), "CRIM");
  std::vector<plat_res_id> names;
  // The sample holds exactly one message table and one manifest; each is found by the name that
  // enumeration returns.
  ASSERT_EQ(plat_enum_resource_names(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), &names), 0u);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(PLAT_RT_MESSAGETABLE), names[0], 0, &r), 0u);
  ASSERT_EQ(plat_enum_resource_names(m, plat_res_id::number(PLAT_RT_MANIFEST), &names), 0u);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(plat_find_resource(m, plat_res_id::number(PLAT_RT_MANIFEST), names[0], 0, &r), 0u);
  EXPECT_NE(std::string(reinterpret_cast<const char *>(r.data), r.size).find("<assembly"), std::string::npos);
  plat_free_library(m);
}

}  // namespace

namespace {

// A loaded module keeps its file, under each of its names, from being
// deleted or replaced until it is freed; the file can still be moved.
TEST(LoadedModuleFile, IsMovedButNotDeletedUntilFreed) {
  char tmpl[] = "/tmp/cv-pe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto w = [&](const char *name) { return plat_utf8_to_utf16(dir + "/" + name); };
  // A module without resources is enough to be loaded and to hold its file.
  write_file(dir + "/a.dll", write_pe({}));
  // The hard link is a second name of the same file. The symlink is a separate file that only
  // points to it.
  fs::create_hard_link(dir + "/a.dll", dir + "/link.dll");
  fs::create_symlink(dir + "/a.dll", dir + "/sym.dll");
  write_file(dir + "/other.dll", write_pe({}));
  plat_hmodule m = nullptr, again = nullptr;
  ASSERT_EQ(plat_load_library_ex(w("a.dll").c_str(), PLAT_LOAD_LIBRARY_AS_DATAFILE, &m), 0u);
  // Loading twice takes two references, and both must be freed before the file can go.
  ASSERT_EQ(plat_load_library_ex(w("a.dll").c_str(), PLAT_LOAD_LIBRARY_AS_DATAFILE, &again), 0u);
  // 5 is the code whose system text is "Access is denied.", as shown above.
  EXPECT_EQ(plat_delete_file(w("a.dll").c_str()), 5u);
  EXPECT_EQ(plat_delete_file(w("link.dll").c_str()), 5u);
  EXPECT_EQ(plat_delete_file(w("sym.dll").c_str()), 0u) << "a link is not the file";
  // Replacing the loaded file by moving another file over it is refused as well.
  EXPECT_EQ(plat_move_file_ex(w("other.dll").c_str(), w("a.dll").c_str(), PLAT_MOVEFILE_REPLACE_EXISTING), 5u);
  // Moving the loaded file itself is allowed, and the hold follows it to its new name.
  EXPECT_EQ(plat_move_file_ex(w("a.dll").c_str(), w("moved.dll").c_str(), 0), 0u);
  EXPECT_EQ(plat_delete_file(w("moved.dll").c_str()), 5u) << "moved, still loaded";
  plat_free_library(m);
  EXPECT_EQ(plat_delete_file(w("moved.dll").c_str()), 5u) << "loaded twice, freed once";
  plat_free_library(again);
  EXPECT_EQ(plat_delete_file(w("moved.dll").c_str()), 0u);
  // After the last free, both remaining names of the file can be deleted.
  EXPECT_EQ(plat_delete_file(w("link.dll").c_str()), 0u);
  // A module made from bytes holds no file.
  const std::vector<uint8_t> bytes = write_pe({});
  ASSERT_EQ(plat_load_module_from_memory(bytes.data(), bytes.size(), &m), 0u);
  // A module loaded from bytes holds no file, so other.dll deletes normally while it is loaded.
  EXPECT_EQ(plat_delete_file(w("other.dll").c_str()), 0u);
  plat_free_library(m);
  fs::remove_all(dir);
}

}  // namespace
