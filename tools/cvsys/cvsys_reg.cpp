// "cvsys reg": the registry of a machine root, modelled on the Windows reg
// command (same sub-commands, switches and query layout):
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg import FILE          (creates the registry of a new machine root)
//   reg export KEY FILE [/reg4] [/y]
//
// KEY is HKLM\... or HKEY_LOCAL_MACHINE\..., optionally after "\\ADDRESS\"
// for the registry of a remote host. Switches are case-insensitive and may
// start with "-" instead of "/". Where reg would ask before overwriting or
// deleting, the question is read from standard input unless /f is given.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cvsys.h"
#include "cvsys_value.h"

namespace {

// Printed to stdout after each successful add, delete, import and export.
const char kDone[] = "The operation completed successfully.\n";

// ASCII case-insensitive comparison, as used for switches, hive names and value names.
bool iequal(const std::string &a, const std::string &b) { return cvsys_iequal(a, b.c_str()); }

// ---- arguments --------------------------------------------------------

// The switches of one sub-command: name (with its "/"), whether it takes an
// argument.
struct switch_def {
  // Canonical spelling with a leading "/"; matched switches are stored under this key whatever
  // case or prefix was typed.
  const char *name;
  // When set, the next word is taken as the value, whatever it looks like.
  bool takes_arg;
};

// A repeated switch overwrites its earlier value. get uses at(), which throws when the switch is
// absent, so callers test has() first.
struct parsed_args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> switches;  // by switch name
  bool has(const char *name) const { return switches.count(name) != 0; }
  const std::string &get(const char *name) const { return switches.at(name); }
};

// Words that match a known switch (with "/" or "-") are switches; other
// words that look like a switch ("/" or "-" and letters or digits only) are
// errors; anything else (such as a file path) is positional.
bool parse_args(const cvsys_args &args, const std::vector<switch_def> &known, const char *usage,
                parsed_args *out) {
  // Starts at 1 because args[0] is the sub-command name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    const switch_def *match = nullptr;
    if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
      // "-VE" and "/ve" both become a "/"-form that iequal matches against the table, so either
      // prefix in any case is accepted.
      std::string as_slash = "/" + a.substr(1);
      for (const switch_def &s : known)
        if (iequal(as_slash, s.name)) match = &s;
      if (match == nullptr) {
        // Only an unknown switch made of letters and digits is rejected, e.g. "/x1"; "/tmp/a.reg"
        // has a '/' and a '.', so it stays positional, and so does a lone "/" or "-".
        bool word = true;
        for (size_t k = 1; k < a.size(); ++k)
          if (!std::isalnum(static_cast<unsigned char>(a[k]))) word = false;
        if (word) {
          cvsys_fail("invalid option '%s' (usage: %s)", a.c_str(), usage);
          return false;
        }
      }
    }
    if (match == nullptr) {
      out->positional.push_back(a);
      continue;
    }
    std::string value;
    if (match->takes_arg) {
      if (i + 1 >= args.size()) {
        cvsys_fail("option %s needs a value (usage: %s)", match->name, usage);
        return false;
      }
      // The value is the following word verbatim, so "/d /f" sets the data to "/f" and does not
      // count as /f.
      value = args[++i];
    }
    // Flag switches are stored with an empty value; only their presence matters.
    out->switches[match->name] = value;
  }
  return true;
}

// Exactly n positionals; with too many, the first surplus word is named in the error.
bool want_positional(const parsed_args &p, size_t n, const char *usage) {
  if (p.positional.size() < n) {
    cvsys_fail("missing argument (usage: %s)", usage);
    return false;
  }
  if (p.positional.size() > n) {
    cvsys_fail("unexpected argument '%s' (usage: %s)", p.positional[n].c_str(), usage);
    return false;
  }
  return true;
}

// At most one of the switches.
bool exclusive(const parsed_args &p, std::initializer_list<const char *> names) {
  // Every given name goes into the message, e.g. "/v, /ve, /va", whichever of them were used.
  int n = 0;
  std::string list;
  for (const char *name : names) {
    if (p.has(name)) ++n;
    list += list.empty() ? name : std::string(", ") + name;
  }
  if (n <= 1) return true;
  cvsys_fail("the options %s exclude each other", list.c_str());
  return false;
}

// ---- keys -------------------------------------------------------------

struct key_arg {
  // A host address, taken from "\\ADDRESS\" at the front of the key.
  std::string machine;  // empty: the local machine root
  // Case is kept as typed and trailing backslashes are removed.
  std::string subkey;   // below HKEY_LOCAL_MACHINE; empty: the hive itself
  // Always uses the long hive name, e.g. "hklm\Software" shows as HKEY_LOCAL_MACHINE\Software.
  std::string display;  // full name as queries show it
};

bool parse_key(const std::string &text, key_arg *out) {
  std::string s = text;
  // "\\ADDRESS\HKLM\Software" sets machine to ADDRESS and leaves "HKLM\Software"; "\\\HKLM" (empty
  // machine) or "\\ADDRESS" with no further backslash is rejected.
  if (s.size() > 2 && s[0] == '\\' && s[1] == '\\') {
    size_t end = s.find('\\', 2);
    if (end == std::string::npos || end == 2) {
      cvsys_fail("invalid key name '%s'", text.c_str());
      return false;
    }
    out->machine = s.substr(2, end - 2);
    s.erase(0, end + 1);
  }
  // Without a backslash the whole text is the hive and rest is empty, so "HKLM" names the hive
  // itself.
  size_t sep = s.find('\\');
  std::string hive = s.substr(0, sep);
  std::string rest = sep == std::string::npos ? std::string() : s.substr(sep + 1);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (!iequal(hive, "HKLM") && !iequal(hive, "HKEY_LOCAL_MACHINE")) {
    // The other standard hives get their own message; any other first part gets the general one
    // below.
    static const char *const kOtherHives[] = {
        "HKCU", "HKCR", "HKU", "HKCC", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
        "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
    for (const char *h : kOtherHives) {
      if (iequal(hive, h)) {
        cvsys_fail("only HKEY_LOCAL_MACHINE (HKLM) exists on a machine root: '%s'", text.c_str());
        return false;
      }
    }
    cvsys_fail("invalid key name '%s': it starts with HKLM\\ or HKEY_LOCAL_MACHINE\\",
               text.c_str());
    return false;
  }
  out->subkey = rest;
  out->display = (out->machine.empty() ? std::string() : "\\\\" + out->machine + "\\") +
                 "HKEY_LOCAL_MACHINE" + (rest.empty() ? std::string() : "\\" + rest);
  return true;
}

// add and delete need a subkey; they refuse to act on the hive itself.
bool need_subkey(const key_arg &k) {
  if (!k.subkey.empty()) return true;
  cvsys_fail("a key below HKEY_LOCAL_MACHINE is needed");
  return false;
}

// The hive of the key's machine.
bool open_hive(const key_arg &k, cvsys_key *hive) {
  // For the local root, the folder and its registry.db must exist before the predefined hive
  // handle is used.
  if (k.machine.empty()) {
    if (!cvsys_require_root()) return false;
    hive->reset(PLAT_HKEY_LOCAL_MACHINE);
    return true;
  }
  // cvsys administers the host's root itself: no credentials are needed.
  long rc = plat_reg_open_machine_hive(k.machine.c_str(), hive->out());
  if (rc == PLAT_REG_OK) return true;
  if (rc == PLAT_REG_ERROR_BAD_NETPATH)
    cvsys_fail("host %s has no machine root; run cvsys host add %s", k.machine.c_str(),
               k.machine.c_str());
  else
    cvsys_fail("cannot open the registry of host %s: %s", k.machine.c_str(),
               cvsys_reg_error_text(rc).c_str());
  return false;
}

// Opens the hive and the key; a missing key is an error.
bool open_existing(const key_arg &k, uint32_t access, cvsys_key *hive, cvsys_key *key) {
  if (!open_hive(k, hive)) return false;
  long rc = plat_reg_open_key(hive->get(), k.subkey.c_str(), access, key->out());
  if (rc == PLAT_REG_OK) return true;
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND)
    cvsys_fail("the registry key %s does not exist", k.display.c_str());
  else
    cvsys_fail("cannot open %s: %s", k.display.c_str(), cvsys_reg_error_text(rc).c_str());
  return false;
}

// ---- reading ----------------------------------------------------------

long read_value(plat_hkey key, const std::string &name, cvsys_value *v) {
  // Two-call read: ask the size, then read into a buffer one byte larger, so data() is never null
  // even for a zero-length value. If the value grew between the calls the loop starts over; on
  // success the buffer is cut to the size actually read.
  for (;;) {
    uint32_t size = 0;
    long rc = plat_reg_query_value(key, name.c_str(), &v->type, nullptr, &size);
    if (rc != PLAT_REG_OK) return rc;
    v->data.assign(size + 1, 0);  // never empty, so that the pointer is not null
    rc = plat_reg_query_value(key, name.c_str(), &v->type, v->data.data(), &size);
    if (rc == PLAT_REG_ERROR_MORE_DATA) continue;  // it grew in between
    if (rc == PLAT_REG_OK) v->data.resize(size);
    return rc;
  }
}

// Starts from the key's longest name and data lengths plus one; on MORE_DATA each buffer grows to
// twice its size or the size returned plus one, whichever is larger, e.g. a cap of 8 and a
// reported 20 gives 21. The returned ns is used as the name length.
long enum_value(plat_hkey key, uint32_t index, std::string *name, cvsys_value *v) {
  uint32_t name_len = 0, data_len = 0;
  long rc = plat_reg_query_info_key(key, nullptr, nullptr, nullptr, &name_len, &data_len);
  if (rc != PLAT_REG_OK) return rc;
  uint32_t name_cap = name_len + 1, data_cap = data_len + 1;
  for (;;) {
    std::vector<char> n(name_cap);
    v->data.assign(data_cap, 0);
    uint32_t ns = name_cap, ds = data_cap;
    rc = plat_reg_enum_value(key, index, n.data(), &ns, &v->type, v->data.data(), &ds);
    if (rc == PLAT_REG_ERROR_MORE_DATA) {
      name_cap = std::max(name_cap * 2, ns + 1);
      data_cap = std::max(data_cap * 2, ds + 1);
      continue;
    }
    if (rc != PLAT_REG_OK) return rc;
    name->assign(n.data(), ns);
    v->data.resize(ds);
    return rc;
  }
}

// Same growth rule as enum_value, starting from 256 characters, since no longest-subkey size is
// asked for.
long enum_key(plat_hkey key, uint32_t index, std::string *name) {
  uint32_t cap = 256;
  for (;;) {
    std::vector<char> n(cap);
    uint32_t ns = cap;
    long rc = plat_reg_enum_key(key, index, n.data(), &ns);
    if (rc == PLAT_REG_ERROR_MORE_DATA) {
      cap = std::max(cap * 2, ns + 1);
      continue;
    }
    if (rc == PLAT_REG_OK) name->assign(n.data(), ns);
    return rc;
  }
}

// ---- query ------------------------------------------------------------

std::string value_line(const std::string &name, const cvsys_value &v) {
  // Four spaces, the name or "(Default)", four spaces, the type name, four spaces, the formatted
  // data, e.g. "    Path    REG_SZ    C:\x".
  return "    " + (name.empty() ? std::string("(Default)") : name) + "    " +
         cvsys_type_name(v.type) + "    " + cvsys_value_format(v) + "\n";
}

// The value lines of a key, all of them or those named name (when only is
// set); *count gets how many.
long value_lines(plat_hkey key, const std::string *only, std::string *out, int *count) {
  *count = 0;
  for (uint32_t i = 0;; ++i) {
    std::string name;
    cvsys_value v;
    long rc = enum_value(key, i, &name, &v);
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) return PLAT_REG_OK;
    if (rc != PLAT_REG_OK) return rc;
    if (only != nullptr && !iequal(name, *only)) continue;
    *out += value_line(name, v);
    ++*count;
  }
}

// /s: every key from this one down, each with its values (or only the
// value named by only); *matches counts the values shown.
long query_tree(plat_hkey key, const std::string &display, const std::string *only,
                std::string *out, int *matches) {
  std::string lines;
  int count = 0;
  long rc = value_lines(key, only, &lines, &count);
  if (rc != PLAT_REG_OK) return rc;
  // With a filter, keys without a matching value are left out; without one, every key gets a block
  // (name, value lines, blank line), even an empty one.
  if (only == nullptr || count > 0) *out += display + "\n" + lines + "\n";
  *matches += count;
  // Depth first: each child's whole subtree is written before the next sibling, and the recursion
  // is as deep as the key tree.
  for (uint32_t i = 0;; ++i) {
    std::string name;
    rc = enum_key(key, i, &name);
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) return PLAT_REG_OK;
    if (rc != PLAT_REG_OK) return rc;
    cvsys_key child;
    rc = plat_reg_open_key(key, name.c_str(), PLAT_KEY_READ, child.out());
    // A subkey removed between enumeration and opening is skipped rather than failing the query.
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc != PLAT_REG_OK) return rc;
    rc = query_tree(child.get(), display + "\\" + name, only, out, matches);
    if (rc != PLAT_REG_OK) return rc;
  }
}

int reg_query(const cvsys_args &args) {
  const char kUsage[] = "cvsys reg query KEY [/v NAME | /ve] [/s]";
  parsed_args p;
  if (!parse_args(args, {{"/v", true}, {"/ve", false}, {"/s", false}}, kUsage, &p) ||
      !want_positional(p, 1, kUsage) || !exclusive(p, {"/v", "/ve"}))
    return 1;
  key_arg k;
  cvsys_key hive, key;
  if (!parse_key(p.positional[0], &k) || !open_existing(k, PLAT_KEY_READ, &hive, &key)) return 1;
  // /ve asks for the default value, whose name is the empty string.
  bool one_value = p.has("/v") || p.has("/ve");
  std::string name = p.has("/v") ? p.get("/v") : std::string();
  // Output is gathered and printed only when every read succeeded, so a failure part way prints
  // just the error.
  std::string out = "\n";
  long rc = PLAT_REG_OK;
  if (p.has("/s")) {
    int matches = 0;
    rc = query_tree(key.get(), k.display, one_value ? &name : nullptr, &out, &matches);
    if (rc == PLAT_REG_OK && one_value) {
      out += "End of search: " + std::to_string(matches) + " match(es) found.\n";
      fputs(out.c_str(), stdout);
      // A filtered /s search prints its match count and exits 1 when nothing matched; an
      // unfiltered /s falls through to the common print below.
      return matches > 0 ? 0 : 1;
    }
  } else if (one_value) {
    cvsys_value v;
    // Errors other than a missing value are reported by the check after the branches, and out is
    // then not printed.
    rc = read_value(key.get(), name, &v);
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND)
      return cvsys_fail("the value %s does not exist in %s",
                        name.empty() ? "(Default)" : name.c_str(), k.display.c_str());
    out += k.display + "\n" + value_line(name, v) + "\n";
  } else {
    std::string lines;
    int count = 0;
    rc = value_lines(key.get(), nullptr, &lines, &count);
    uint32_t subkeys = 0;
    if (rc == PLAT_REG_OK)
      rc = plat_reg_query_info_key(key.get(), &subkeys, nullptr, nullptr, nullptr, nullptr);
    // The key's own block is shown when it has values or has no subkeys at all, so a key with no
    // values and two subkeys A and B prints only "KEY\A" and "KEY\B".
    if (count > 0 || subkeys == 0) out += k.display + "\n" + lines + "\n";
    // Lists direct subkeys only; NO_MORE_ITEMS ends the loop and is turned into success below.
    for (uint32_t i = 0; rc == PLAT_REG_OK; ++i) {
      std::string sub;
      rc = enum_key(key.get(), i, &sub);
      if (rc == PLAT_REG_OK) out += k.display + "\\" + sub + "\n";
    }
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) rc = PLAT_REG_OK;
  }
  if (rc != PLAT_REG_OK)
    return cvsys_fail("cannot read %s: %s", k.display.c_str(), cvsys_reg_error_text(rc).c_str());
  fputs(out.c_str(), stdout);
  return 0;
}

// ---- add --------------------------------------------------------------

int reg_add(const cvsys_args &args) {
  const char kUsage[] =
      "cvsys reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]";
  parsed_args p;
  if (!parse_args(args,
                  {{"/v", true}, {"/ve", false}, {"/t", true}, {"/s", true}, {"/d", true},
                   {"/f", false}},
                  kUsage, &p) ||
      !want_positional(p, 1, kUsage) || !exclusive(p, {"/v", "/ve"}))
    return 1;
  key_arg k;
  if (!parse_key(p.positional[0], &k) || !need_subkey(k)) return 1;

  // A value is set when it is named, or (as reg does) when a type or data
  // is given: then it is the default value.
  bool set = p.has("/v") || p.has("/ve") || p.has("/t") || p.has("/d");
  // With /ve, or with only /t or /d, the name stays empty: the default value.
  std::string name = p.has("/v") ? p.get("/v") : std::string();
  // REG_SZ unless /t names another type.
  uint32_t type = PLAT_REG_SZ;
  if (p.has("/t") && !cvsys_type_from_name(p.get("/t"), &type))
    return cvsys_fail(
        "unknown value type '%s' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, "
        "REG_QWORD, REG_NONE)",
        p.get("/t").c_str());
  char separator = '\0';
  if (p.has("/s")) {
    // /s needs /t REG_MULTI_SZ given; without /t the type is REG_SZ, so /s alone is an error.
    if (type != PLAT_REG_MULTI_SZ) return cvsys_fail("/s is for REG_MULTI_SZ values only");
    if (p.get("/s").size() != 1) return cvsys_fail("the /s separator is one character");
    separator = p.get("/s")[0];
  }
  cvsys_value value;
  std::string error;
  std::string data = p.has("/d") ? p.get("/d") : std::string();
  // Data is parsed before anything is opened, so invalid data leaves the registry untouched; a
  // missing /d parses as an empty string.
  if (set && !cvsys_value_parse(type, data, separator, &value, &error))
    return cvsys_fail("invalid data '%s' for %s: %s", data.c_str(), cvsys_type_name(type).c_str(),
                      error.c_str());

  cvsys_key hive, key;
  if (!open_hive(k, &hive)) return 1;
  // Opens the key or creates it; when no value is named this creation is the whole effect of the
  // command.
  long rc = plat_reg_create_key(hive.get(), k.subkey.c_str(), PLAT_KEY_ALL_ACCESS, key.out(),
                                nullptr);
  if (rc != PLAT_REG_OK)
    return cvsys_fail("cannot create %s: %s", k.display.c_str(), cvsys_reg_error_text(rc).c_str());
  if (set) {
    uint32_t size = 0;
    // Only the size is asked for, to learn whether the value exists.
    bool exists = plat_reg_query_value(key.get(), name.c_str(), nullptr, nullptr, &size) ==
                  PLAT_REG_OK;
    // Without /f the question is asked on stdin; any answer not starting with y or Y, or end of
    // input, cancels with status 1, and the key created above stays.
    if (exists && !p.has("/f") &&
        !cvsys_confirm("Value " + (name.empty() ? std::string("(Default)") : name) +
                       " exists, overwrite"))
      return cvsys_fail("operation cancelled");
    rc = plat_reg_set_value(key.get(), name.c_str(), value.type, value.data.data(),
                            static_cast<uint32_t>(value.data.size()));
    if (rc != PLAT_REG_OK)
      return cvsys_fail("cannot set %s in %s: %s", name.empty() ? "(Default)" : name.c_str(),
                        k.display.c_str(), cvsys_reg_error_text(rc).c_str());
  }
  fputs(kDone, stdout);
  return 0;
}

// ---- delete -----------------------------------------------------------

int reg_delete(const cvsys_args &args) {
  const char kUsage[] = "cvsys reg delete KEY [/v NAME | /ve | /va] [/f]";
  parsed_args p;
  if (!parse_args(args, {{"/v", true}, {"/ve", false}, {"/va", false}, {"/f", false}}, kUsage,
                  &p) ||
      !want_positional(p, 1, kUsage) || !exclusive(p, {"/v", "/ve", "/va"}))
    return 1;
  key_arg k;
  cvsys_key hive, key;
  // The key must already exist and is opened with full access for deleting values.
  if (!parse_key(p.positional[0], &k) || !need_subkey(k) ||
      !open_existing(k, PLAT_KEY_ALL_ACCESS, &hive, &key))
    return 1;
  bool force = p.has("/f");
  long rc = PLAT_REG_OK;
  // /v and /ve delete one value, /va every value of the key, and neither switch the key with its
  // whole subtree.
  if (p.has("/v") || p.has("/ve")) {
    std::string name = p.has("/v") ? p.get("/v") : std::string();
    const char *shown = name.empty() ? "(Default)" : name.c_str();
    uint32_t size = 0;
    rc = plat_reg_query_value(key.get(), name.c_str(), nullptr, nullptr, &size);
    if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND)
      return cvsys_fail("the value %s does not exist in %s", shown, k.display.c_str());
    // Unless /f, the question is asked only after the value is known to exist.
    if (!force && !cvsys_confirm(std::string("Delete the registry value ") + shown))
      return cvsys_fail("operation cancelled");
    rc = plat_reg_delete_value(key.get(), name.c_str());
  } else if (p.has("/va")) {
    if (!force && !cvsys_confirm("Delete all values under the registry key " + k.display))
      return cvsys_fail("operation cancelled");
    // Names are collected first and deleted afterwards, since deleting while enumerating by index
    // would move later values down and skip some of them.
    std::vector<std::string> names;
    for (uint32_t i = 0; rc == PLAT_REG_OK; ++i) {
      std::string name;
      cvsys_value v;
      rc = enum_value(key.get(), i, &name, &v);
      if (rc == PLAT_REG_OK) names.push_back(name);
    }
    if (rc == PLAT_REG_ERROR_NO_MORE_ITEMS) rc = PLAT_REG_OK;
    for (size_t i = 0; i < names.size() && rc == PLAT_REG_OK; ++i) {
      rc = plat_reg_delete_value(key.get(), names[i].c_str());
      if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) rc = PLAT_REG_OK;  // deleted meanwhile
    }
  } else {
    if (!force && !cvsys_confirm("Permanently delete the registry key " + k.display))
      return cvsys_fail("operation cancelled");
    // The handle to the key is released before the subtree it refers to is deleted; the deletion
    // goes through the hive handle and subkey.
    key.reset();
    rc = plat_reg_delete_tree(hive.get(), k.subkey.c_str());
  }
  if (rc != PLAT_REG_OK)
    return cvsys_fail("cannot delete in %s: %s", k.display.c_str(),
                      cvsys_reg_error_text(rc).c_str());
  fputs(kDone, stdout);
  return 0;
}

// ---- import and export ------------------------------------------------

int reg_import(const cvsys_args &args) {
  const char kUsage[] = "cvsys reg import FILE";
  parsed_args p;
  // No switches are known here, so any "/word" or "-word" of letters and digits is rejected.
  if (!parse_args(args, {}, kUsage, &p) || !want_positional(p, 1, kUsage)) return 1;
  // Unlike the other commands, import may start a new machine root: the
  // registry (and the root folder) are created when missing.
  const std::string &file = p.positional[0];
  plat_reg_file_error err{};
  // Always loads into the local hive, with no key argument or host address; the file decides which
  // keys are written.
  long rc = plat_reg_import_file(file.c_str(), PLAT_HKEY_LOCAL_MACHINE, &err);
  if (rc == PLAT_REG_OK) {
    fputs(kDone, stdout);
    return 0;
  }
  // A line number means the file was read but a line could not be used; that error is reported in
  // preference to the code.
  if (err.line > 0) return cvsys_fail("%s: line %u: %s", file.c_str(), err.line, err.message);
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND) return cvsys_fail("%s: no such file", file.c_str());
  // The message from err is preferred when one was set; otherwise the text for the code is used.
  return cvsys_fail("cannot import %s: %s", file.c_str(),
                    err.message[0] != '\0' ? err.message : cvsys_reg_error_text(rc).c_str());
}

int reg_export(const cvsys_args &args) {
  const char kUsage[] = "cvsys reg export KEY FILE [/reg4] [/y]";
  parsed_args p;
  if (!parse_args(args, {{"/reg4", false}, {"/y", false}}, kUsage, &p) ||
      !want_positional(p, 2, kUsage))
    return 1;
  key_arg k;
  cvsys_key hive, key;
  // The key is opened first so that a missing key and a missing folder of
  // the file (both error 2 from the export) are told apart.
  if (!parse_key(p.positional[0], &k) || !open_existing(k, PLAT_KEY_READ, &hive, &key)) return 1;
  const std::string &file = p.positional[1];
  // The last argument is true unless /reg4 is given, and chooses the file format written.
  long rc = plat_reg_export(key.get(), nullptr, file.c_str(), !p.has("/reg4"));
  if (rc == PLAT_REG_OK) {
    fputs(kDone, stdout);
    return 0;
  }
  // The key is already known to exist, so error 2 here can only mean the file's folder.
  if (rc == PLAT_REG_ERROR_FILE_NOT_FOUND)
    return cvsys_fail("cannot write %s: no such folder", file.c_str());
  if (rc == PLAT_REG_ERROR_ACCESS_DENIED)
    return cvsys_fail("cannot write %s: access denied", file.c_str());
  if (rc == PLAT_REG_ERROR_WRITE_FAULT) return cvsys_fail("cannot write %s", file.c_str());
  return cvsys_fail("cannot export %s: %s", k.display.c_str(), cvsys_reg_error_text(rc).c_str());
}

// Sub-commands are matched case-insensitively, unlike the top-level commands in main.
const struct {
  const char *name;
  int (*run)(const cvsys_args &args);
} kRegCommands[] = {
    {"query", reg_query},   {"add", reg_add},       {"delete", reg_delete},
    {"import", reg_import}, {"export", reg_export},
};

}  // namespace

// The handler gets the whole argument list, sub-command name included, which is why parse_args
// starts at index 1.
int cvsys_cmd_reg(const cvsys_args &args) {
  if (args.empty()) return cvsys_fail("missing reg command (query, add, delete, import, export)");
  for (const auto &c : kRegCommands)
    if (iequal(args[0], c.name)) return c.run(args);
  return cvsys_fail("unknown reg command '%s' (query, add, delete, import, export)",
                    args[0].c_str());
}
