// The collector's sources: the table built from the controller's source
// list, one entry per directory to read (local, or a remote host's share
// reached with the source's credentials), each with its streams. A stream
// is one family of rotated files chosen by a file-name mask, with its rule
// for cutting lines into messages.
//
// The table is rebuilt as a whole by every accepted configuration and once
// at start-up from the stored one; requests only read it. Sources that fail
// validation are left out; the others stay active even when the list as a
// whole is answered with errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ffc_config.piqi.pb.h"
#include "ffc_time.h"
#include "kobj/plat_kobj.h"

// Longest text kept in a 260-byte field (paths, names, patterns).
inline constexpr size_t FFC_MAX_TEXT = 259;

// How a stream's files are ordered.
enum ffc_rotation_kind : int32_t {
  FFC_ROTATION_UNKNOWN = 0,  // detected from the names
  FFC_ROTATION_INTEGER = 1,  // only ever the result of detection
  FFC_ROTATION_DATE = 2,     // a file-name date pattern is configured
};

// How lines form messages.
enum ffc_split_kind : int32_t {
  FFC_SPLIT_SINGLE_LINE = 0,
  FFC_SPLIT_FIXED_LINES = 1,
  FFC_SPLIT_PATTERN = 2,
};

enum ffc_pattern_type : int32_t {
  FFC_PATTERN_STR = 0,
  FFC_PATTERN_REGEX = 1,
};

// Where a split pattern must stand in a line (not the schema's numbering).
enum ffc_match_mode : int32_t {
  FFC_MATCH_BEGINS = 0,
  FFC_MATCH_CONTAINS = 1,
  FFC_MATCH_ENDS = 2,
};

struct ffc_date_parser_deleter {
  void operator()(ffc_date_parser *p) const { ffc_date_parser_free(p); }
};
using ffc_date_parser_ptr = std::unique_ptr<ffc_date_parser, ffc_date_parser_deleter>;

// One stream of a source, keyed in the source's stream table by its
// file-name mask.
struct stream_entry {
  std::string pattern;                      // filename_pattern, at most 259 bytes
  int32_t rotation_kind = FFC_ROTATION_UNKNOWN;
  ffc_date_parser_ptr filename_date_parser; // with FFC_ROTATION_DATE
  int32_t split_kind = FFC_SPLIT_SINGLE_LINE;
  uint32_t split_count = 0;                 // fixed lines: lines per message
  std::string split_pattern;                // pattern: the pattern text
  int32_t pattern_type = FFC_PATTERN_STR;
  int32_t match_mode = FFC_MATCH_BEGINS;
  ffc_date_parser_ptr message_date_parser;  // or none
  std::string application_name;             // at most 259 bytes
  // A line of this stream hit the regular expression's cost limits (logged
  // once per stream).
  mutable bool regex_limit_reported = false;
  // What the collector remembers of this stream between requests, in this
  // process only. Files that failed to open or read and were reported
  // (a collect error naming the file and a health report); such a file is
  // passed over when it fails again (the value: the warning that says so
  // was logged; later passes are traced only). The names are forgotten
  // after a request that meets no failing file.
  mutable std::map<std::string, bool> failed_files;
  mutable bool failure_seen = false;       // in the current request
  mutable std::string failure_reason;      // of the current request's failure
  // The message date pattern's misses in the file being read: its name,
  // the messages without a match counted from the first one seen, whether
  // one matched, and whether the never-matching pattern was reported.
  mutable std::string date_miss_file;
  mutable uint32_t date_misses = 0;
  mutable bool date_matched = false;
  mutable bool date_miss_reported = false;
};

using ffc_stream_table = std::map<std::string, stream_entry>;

// One source, keyed in the source table by its source_id.
struct source_entry {
  std::string directory;   // local directory or UNC path, at most 259 bytes
  std::string host;        // empty for a local source
  std::string user_name;   // empty without credentials
  std::string password;
  plat_handle token = nullptr;  // logon token, made by the first request needing it
  ffc_stream_table streams;
  bool skip_historical = true;
};

using ffc_source_table = std::map<std::string, source_entry>;

// One rejected source of a configuration, in the order the errors arose.
struct ffc_config_error {
  std::string source_id;
  std::string reason;
};

// The active sources.
ffc_source_table &ffc_sources();

// Releases a logon token held by a source when the table is rebuilt:
// reverts the thread to its own identity and closes the token. The
// impersonation code installs it; until then a token is only closed.
typedef void (*ffc_token_release_fn)(plat_handle token);
void ffc_set_token_release(ffc_token_release_fn release);

// Rebuilds the source table from the list: releases every held token and
// the date parsers of the old table, then validates each source in order
// (logging every rejection at severity 1 under "ffc_process_configs"). The
// error list is cleared first and receives one (source_id, reason) per
// rejected source. True when no source was rejected.
bool ffc_process_configs(const ffc_config::source_config_list &list,
                         std::vector<ffc_config_error> *errors);

// Fills a source's stream table from its streams, compiling both date
// patterns of each in the source's host_timezone. Stops at the first
// failing stream with its text in *error (logged at severity 1 under
// "process_streams") and returns false.
bool process_streams(const ffc_config::ffc_source_config &config, std::string *error,
                     ffc_stream_table *streams, const ffc_config::source_config &source);

// The directory a source reads: directory_path as given for a local source
// (empty host); otherwise "\\" joined with the host (an IPv6 address in its
// literal host form, "fe80--1s4.ipv6-literal.net" for "fe80::1%4"), the
// share and the directory. Joining adds one backslash between pieces,
// drops a doubled one and one trailing backslash of each piece; empty
// pieces add nothing.
std::string ffc_build_directory_path(const std::string &host, const std::string &share,
                                     const std::string &directory);
