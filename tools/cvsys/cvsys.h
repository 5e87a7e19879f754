// cvsys: the commands and the helpers they share.
//
// Every command is a function over its own arguments (the words after the
// command name) that prints what it has to say and returns the exit code:
// 0 on success, 1 on any error (the message, "cvsys: ...", on standard
// error). A new command is one more entry in the table of cvsys_main.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "registry/plat_registry.h"

using cvsys_args = std::vector<std::string>;

// The commands.
int cvsys_cmd_init(const cvsys_args &args);
int cvsys_cmd_reg(const cvsys_args &args);
int cvsys_cmd_host(const cvsys_args &args);
int cvsys_cmd_eventlog(const cvsys_args &args);
int cvsys_cmd_account(const cvsys_args &args);
int cvsys_cmd_channel(const cvsys_args &args);
int cvsys_cmd_publisher(const cvsys_args &args);
// "host set|show|serve" (cvsys_host_net.cpp); args[0] is the subcommand.
int cvsys_host_net(const cvsys_args &args);

// Channels of the newer event-log interface (cvsys_channel.cpp): whether a
// log name is a channel of a machine (host "" for the local one) rather
// than a classic log, the eventlog write|query|clear forms for channels
// (args as given to "eventlog"), and "eventlog import".
bool cvsys_is_channel(const std::string &host, const std::string &name);
int cvsys_eventlog_channel(const cvsys_args &args);
int cvsys_eventlog_import(const cvsys_args &args);

// Prints "cvsys: MESSAGE" to standard error; returns 1 (the exit code).
int cvsys_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "cvsys: warning: MESSAGE" to standard error.
void cvsys_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The local machine root ($CVSYS_ROOT, which --root sets).
std::string cvsys_root();
// True when the local machine root exists with its registry; otherwise
// prints the error ("... run cvsys init") and returns false.
bool cvsys_require_root();

// Asks "QUESTION (Yes/No)? " on standard output and reads the answer from
// standard input: true for an answer starting with y or Y.
bool cvsys_confirm(const std::string &question);

// Creates dir and its missing parents; the folders it creates get mode.
// False (errno set) when a level cannot be made or is not a directory.
bool cvsys_make_dirs(const std::string &dir, unsigned mode);

// A registry error code as text ("the key or value does not exist").
std::string cvsys_reg_error_text(long code);

// Case-insensitive comparison of ASCII words (options, type names).
bool cvsys_iequal(const std::string &a, const char *b);

// An ASCII word in capitals.
std::string cvsys_upper(std::string s);

// Switches ("/NAME VALUE", "-NAME VALUE" or "--NAME VALUE"; names kept in
// capitals, so they compare without regard to case) and the words that are
// not switches. A repeated switch keeps every value.
struct cvsys_switches {
  std::multimap<std::string, std::string> values;
  std::vector<std::string> words;
  bool has(const char *name) const { return values.count(name) != 0; }
  std::string get(const char *name, const std::string &dflt = "") const {
    auto it = values.find(name);
    return it == values.end() ? dflt : it->second;
  }
};

// Parses args from index from on; flags: switches that take no value.
// False (message printed) when a switch lacks its value.
bool cvsys_parse_switches(const cvsys_args &args, size_t from, const std::vector<std::string> &flags,
                          cvsys_switches *out);

// An unsigned number as strtoull reads it with base 0 (decimal, 0x..., 0...),
// no sign, no trailing text, at most max.
bool cvsys_parse_number(const std::string &s, uint64_t max, uint64_t *out);

// Pairs of hexadecimal digits (blanks and commas between them ignored)
// appended to out as bytes.
bool cvsys_parse_hex(const std::string &s, std::vector<uint8_t> *out);

// Closes a registry handle when it goes out of scope.
class cvsys_key {
 public:
  cvsys_key() = default;
  explicit cvsys_key(plat_hkey h) : h_(h) {}
  cvsys_key(const cvsys_key &) = delete;
  cvsys_key &operator=(const cvsys_key &) = delete;
  ~cvsys_key() { reset(); }
  void reset(plat_hkey h = nullptr) {
    if (h_ != nullptr) plat_reg_close_key(h_);
    h_ = h;
  }
  plat_hkey get() const { return h_; }
  plat_hkey *out() {
    reset();
    return &h_;
  }

 private:
  plat_hkey h_ = nullptr;
};
