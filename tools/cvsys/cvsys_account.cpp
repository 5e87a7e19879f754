// "cvsys account": the accounts of a machine root (the local one, or a host
// with /S ADDRESS).
//
//   account add NAME [/DOMAIN D] [/SHARES A;B] [/TYPE user|group|alias] [/S ADDRESS]
//       the password is the first line of standard input (never an
//       argument, which other users of the host could read)
//   account list [/S ADDRESS]
//   account delete NAME [/S ADDRESS]
#include <cstdio>
#include <cstring>

#include "cvsys.h"
#include "kobj/plat_winerr.h"
#include "security/plat_security.h"
#include "security/plat_sid.h"

namespace {

struct parsed {
  std::string name, domain, shares, host, type = "user";
  bool ok = true;
};

parsed parse(const cvsys_args &args, size_t from) {
  parsed p;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string &a = args[i];
    const bool sw = a.size() > 1 && (a[0] == '/' || a[0] == '-');
    if (!sw) {
      if (!p.name.empty()) {
        cvsys_fail("unexpected argument '%s'", a.c_str());
        p.ok = false;
      }
      p.name = a;
      continue;
    }
    if (i + 1 >= args.size()) {
      cvsys_fail("switch %s needs a value", a.c_str());
      p.ok = false;
      break;
    }
    const std::string v = args[++i];
    if (cvsys_iequal(a.substr(1), "DOMAIN")) p.domain = v;
    else if (cvsys_iequal(a.substr(1), "SHARES")) p.shares = v;
    else if (cvsys_iequal(a.substr(1), "TYPE")) p.type = v;
    else if (cvsys_iequal(a.substr(1), "S")) p.host = v;
    else {
      cvsys_fail("unknown switch %s", a.c_str());
      p.ok = false;
    }
  }
  return p;
}

const char *type_name(uint32_t t) {
  switch (t) {
    case PLAT_SID_TYPE_USER: return "user";
    case PLAT_SID_TYPE_GROUP: return "group";
    case PLAT_SID_TYPE_ALIAS: return "alias";
    default: return "other";
  }
}

const char *machine_of(const parsed &p) { return p.host.empty() ? nullptr : p.host.c_str(); }

bool require(const parsed &p) { return p.ok && (!p.host.empty() || cvsys_require_root()); }

int fail_code(const char *what, uint32_t rc) {
  const char *text = plat_system_message(rc);
  return cvsys_fail("%s: %s (%u)", what, text != nullptr ? text : "error", rc);
}

int account_add(const cvsys_args &args) {
  parsed p = parse(args, 1);
  if (!require(p)) return 1;
  if (p.name.empty()) return cvsys_fail("usage: cvsys account add NAME [/DOMAIN D] [/SHARES A;B] [/TYPE T] [/S ADDRESS] < password");
  uint32_t type = 0;
  if (cvsys_iequal(p.type, "user")) type = PLAT_SID_TYPE_USER;
  else if (cvsys_iequal(p.type, "group")) type = PLAT_SID_TYPE_GROUP;
  else if (cvsys_iequal(p.type, "alias")) type = PLAT_SID_TYPE_ALIAS;
  else return cvsys_fail("unknown account type '%s' (user, group, alias)", p.type.c_str());
  char line[512] = {};
  if (fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  line[strcspn(line, "\r\n")] = '\0';
  const uint32_t rc = plat_account_set(machine_of(p), p.name.c_str(), line, p.domain.c_str(),
                                       p.shares.empty() ? nullptr : p.shares.c_str(), type);
  memset(line, 0, sizeof line);
  if (rc != 0) return fail_code("cannot add the account", rc);
  std::vector<plat_account_info> list;
  plat_account_list(machine_of(p), &list);
  for (const auto &a : list)
    if (cvsys_iequal(a.name, p.name.c_str())) printf("Account %s added (%s).\n", a.name.c_str(), a.sid.c_str());
  return 0;
}

int account_list(const cvsys_args &args) {
  parsed p = parse(args, 1);
  if (!require(p)) return 1;
  std::vector<plat_account_info> list;
  const uint32_t rc = plat_account_list(machine_of(p), &list);
  if (rc != 0) return fail_code("cannot list the accounts", rc);
  const std::string machine_name = plat_machine_name(machine_of(p));
  for (const auto &a : list)
    printf("%s\\%s\t%s\t%s\n", a.domain.empty() ? machine_name.c_str() : a.domain.c_str(), a.name.c_str(),
           a.sid.c_str(), type_name(a.type));
  return 0;
}

int account_delete(const cvsys_args &args) {
  parsed p = parse(args, 1);
  if (!require(p)) return 1;
  if (p.name.empty()) return cvsys_fail("usage: cvsys account delete NAME [/S ADDRESS]");
  const uint32_t rc = plat_account_delete(machine_of(p), p.name.c_str());
  if (rc != 0) return fail_code("cannot delete the account", rc);
  printf("Account %s deleted.\n", p.name.c_str());
  return 0;
}

}  // namespace

int cvsys_cmd_account(const cvsys_args &args) {
  const char kUsage[] = "cvsys account add|list|delete ... (see cvsys help)";
  if (args.empty()) return cvsys_fail("missing account command (usage: %s)", kUsage);
  if (args[0] == "add") return account_add(args);
  if (args[0] == "list") return account_list(args);
  if (args[0] == "delete") return account_delete(args);
  return cvsys_fail("unknown account command '%s' (usage: %s)", args[0].c_str(), kUsage);
}
