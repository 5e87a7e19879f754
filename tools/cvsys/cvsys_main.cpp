// cvsys: administers a machine root, the directory that stands for one
// emulated Windows machine.
//
//   cvsys [--root DIR] COMMAND [ARGUMENTS]
//
// The root is DIR, else $CVSYS_ROOT, else /var/lib/cv-agent; --root is
// passed on to the platform layer as $CVSYS_ROOT. Remote hosts live in
// $CVSYS_HOSTS, else <root>/hosts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cvsys.h"

namespace {

// Declared ahead because kCommands points at it, while its body calls usage, which reads
// kCommands.
int cmd_help(const cvsys_args &args);

// Dispatch table for the top-level commands: main runs the first entry whose name equals the
// command word exactly, case-sensitively, and returns its result as the exit status; usage prints
// the entries in this order.
const struct {
  const char *name;
  int (*run)(const cvsys_args &args);
  // Printed after two spaces of indent, so only the first line is indented by usage; each later
  // line carries its own leading spaces to line up in the help text.
  const char *usage;
} kCommands[] = {
    {"init", cvsys_cmd_init,
     "init [--windows-version V] [--force]\n"
     "                                 create the machine root (folders, standard registry\n"
     "                                 keys); existing values are kept unless --force;\n"
     "                                 V: 6.3 (default; event log channels) ... 5.2, 5.1\n"
     "                                 (classic .Evt event logs only)"},
    {"reg", cvsys_cmd_reg,
     "reg query KEY [/v NAME | /ve] [/s]\n"
     "  reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
     "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
     "  reg import FILE\n"
     "  reg export KEY FILE [/reg4] [/y]\n"
     "                                 the registry, as the Windows reg command; KEY is\n"
     "                                 HKLM\\... (or \\\\ADDRESS\\HKLM\\... for a host)"},
    {"host", cvsys_cmd_host,
     "host add ADDRESS [--windows-version V] [--force]\n"
     "                                 create the machine root of a remote host\n"
     "                                 (<hosts>/ADDRESS, a numeric address)\n"
     "  host set ADDRESS [--rpc-port N] [--close PORTS] [--open PORTS] [--admin-shares on|off]\n"
     "           [--remote-registry on|off]\n"
     "  host show ADDRESS\n"
     "                                 what the host offers on the network (ports 135,\n"
     "                                 139, 445 and its event log RPC port; PORTS: 135,445)\n"
     "  host serve ADDRESS\n"
     "                                 listen on the host's address on its open ports\n"
     "                                 (endpoint mapper on 135) until stopped"},
    {"eventlog", cvsys_cmd_eventlog,
     "eventlog write /L LOG /SO SOURCE /T TYPE /ID ID [/D TEXT] [/STR TEXT]... [/CAT N]\n"
     "           [/DATA HEX] [/SID SID] [/TIME SECONDS] [/S ADDRESS]\n"
     "  eventlog clear LOG [/BACKUP FILE] [/S ADDRESS]\n"
     "  eventlog query LOG [/C COUNT] [/RD] [/S ADDRESS]\n"
     "                                 write an event (TYPE: ERROR, WARNING, INFORMATION,\n"
     "                                 SUCCESS, AUDITSUCCESS, AUDITFAILURE), clear a log,\n"
     "                                 list its records (oldest first; /RD newest first)\n"
     "  eventlog write /L CHANNEL /P PROVIDER /ID ID [/GUID G] [/Q N] [/LEVEL N | /T TYPE]\n"
     "           [/TASK N] [/OPCODE N] [/KW MASK] [/VER N] [/V NAME=TYPE:VALUE]... [/STR TEXT]...\n"
     "           [/DATA HEX] [/SID SID] [/COMPUTER NAME] [/S ADDRESS]\n"
     "  eventlog query|clear CHANNEL [/C COUNT] [/RD] [/S ADDRESS]\n"
     "  eventlog import FILE.evtx --channel NAME [/S ADDRESS]\n"
     "                                 the same for channels (EVTX logs): typed values (TYPE:\n"
     "                                 string, int8..uint64, hex32, hex64, bool, double, guid,\n"
     "                                 filetime, sid, binary); import installs an exported file"},
    {"channel", cvsys_cmd_channel,
     "channel list [/S ADDRESS]\n"
     "  channel add|set NAME [/TYPE Admin|Operational|Analytic|Debug] [/ENABLED 0|1]\n"
     "           [/FILE PATH] [/MAXSIZE BYTES] [/RETAIN 0|1] [/S ADDRESS]\n"
     "                                 the channels of the newer event-log interface"},
    {"publisher", cvsys_cmd_publisher,
     "publisher add NAME /GUID {GUID} /MSG FILE [/PARAM FILE] [/RES FILE] [/S ADDRESS]\n"
     "                                 register an event publisher and its files"},
    {"account", cvsys_cmd_account,
     "account add NAME [/DOMAIN D] [/SHARES A;B] [/TYPE user|group|alias] [/S ADDRESS]\n"
     "  account list [/S ADDRESS]\n"
     "  account delete NAME [/S ADDRESS]\n"
     "                                 the accounts of the machine (or host); add reads\n"
     "                                 the password from standard input"},
    {"help", cmd_help, "help                           this text"},
};

// Goes to stdout for help (exit 0) and to stderr when no command is given (exit 1).
void usage(FILE *out) {
  fputs("usage: cvsys [--root DIR] COMMAND [ARGUMENTS]\n\n"
        "The machine root is DIR, else $CVSYS_ROOT, else /var/lib/cv-agent; remote\n"
        "hosts are in $CVSYS_HOSTS, else <root>/hosts.\n\ncommands:\n",
        out);
  for (const auto &c : kCommands) fprintf(out, "  %s\n", c.usage);
  fputs("\nTYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (strings separated by \\0),\n"
        "REG_BINARY and REG_NONE (hex digits), REG_DWORD, REG_QWORD (decimal or 0x hex).\n",
        out);
}

int cmd_help(const cvsys_args &) {
  usage(stdout);
  return 0;
}

}  // namespace

// Leading words that start with '-' are global options, up to the first other word, which is the
// command; words after the command are never read here, so sub-commands may use their own '-'
// switches.
int main(int argc, char **argv) {
  int i = 1;
  std::string root;
  while (i < argc && argv[i][0] == '-') {
    const char *a = argv[i];
    if (strcmp(a, "--root") == 0) {
      // cvsys_fail prints the message and returns 1, which becomes the exit status.
      if (i + 1 >= argc) return cvsys_fail("--root needs a directory");
      root = argv[i + 1];
      i += 2;
    } else if (strncmp(a, "--root=", 7) == 0) {
      // "--root=" with nothing after it leaves root empty, so $CVSYS_ROOT is not overridden.
      root = a + 7;
      ++i;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      return cvsys_fail("unknown option '%s' (see cvsys help)", a);
    }
  }
  // The root is made absolute and normalized before export, e.g. "m1/../m2" run from /srv becomes
  // "/srv/m2"; if absolute() fails the text is passed on as typed. Overwrite is 1, so --root wins
  // over an existing $CVSYS_ROOT.
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(root, ec);
    setenv("CVSYS_ROOT", ec ? root.c_str() : abs.lexically_normal().c_str(), 1);
  }
  // A missing command is an error, unlike "cvsys help" or --help, which exit 0.
  if (i >= argc) {
    usage(stderr);
    return 1;
  }
  std::string name = argv[i];
  // The handler gets only the words after the command name, so its own sub-command, such as
  // "query" for reg, is args[0].
  cvsys_args args(argv + i + 1, argv + argc);
  for (const auto &c : kCommands)
    if (name == c.name) return c.run(args);
  // Reached only when no table entry matched; exit status 1.
  return cvsys_fail("unknown command '%s' (see cvsys help)", name.c_str());
}
