// Machine roots: the directories that stand for emulated Windows machines
// (registry, drives, named kernel objects, accounts). Every part of the
// platform layer and cvsys finds the local machine and the remote hosts
// through these functions, so that a path, the registry, the accounts and
// the network emulation of one host always meet in the same folder.
//
// Folders named by the environment lose their trailing "/" ("/x/" and "/x"
// are the same root and a path built from either has one separator),
// except the file system root "/" itself.
//
// Remote hosts. A host is named as a UNC path names it, with or without the
// leading "\\":
//
//   127.0.0.2   ::1   fe80::1%4        a numeric address
//   fe80--1s4.ipv6-literal.net          the literal IPv6 host form: "-" is
//                                       ":", "s" is "%" (this is fe80::1%4)
//
// The name is taken as it is written otherwise (no brackets are removed and
// nothing is looked up); only an empty name, "." and ".." and names with a
// "/" or "\" cannot name a host. The host's machine root is the folder
// <hosts>/<address>, where <hosts> is $CVSYS_HOSTS, else <root>/hosts.
//
// Host folders are found without regard to ASCII case (an IPv6 address may
// be written in either case): the folder of exactly that name when there is
// one, else the first in byte order of the folders whose names match
// ("FE80::1" before "fe80::1"). Entries that are not folders (or links to
// folders) are never host roots.
//
// Nothing here creates anything or logs; the only side effects are reading
// the environment and directories.
#pragma once

#include <string>
#include <string_view>

// The local machine root: $CVSYS_ROOT, else /var/lib/cv-agent.
std::string plat_machine_root();
// Folder of the named kernel objects of the local machine: <root>/run.
std::string plat_run_dir();

// The hosts folder: $CVSYS_HOSTS, else <root>/hosts. *from_environment
// (when given) tells which: false means the folder is inside the local
// machine root.
std::string plat_hosts_dir(bool *from_environment = nullptr);

// A host name without its leading "\\" (as written otherwise: for UNC
// paths and for showing the name).
std::string plat_host_name(std::string_view machine);

// The address a host name stands for (see above): "\\" dropped, the
// literal IPv6 form decoded. Empty when the name cannot name a host.
std::string plat_host_address(std::string_view machine);

// Whether an address (as plat_host_address gives it) is numeric: IPv4 in
// dotted form, or IPv6 with an optional non-empty "%scope". Host machine
// roots are made for numeric addresses only.
bool plat_host_address_is_numeric(std::string_view address);

// The machine root of a host: its existing folder (see above), else
// <hosts>/<address> (not created: the place a new host goes). Empty when
// the name cannot name a host.
std::string plat_host_root(std::string_view machine);

// The existing machine root folder of a host; empty when the host has none.
std::string plat_find_host_root(std::string_view machine);

// The name of the entry of dir that matches name without regard to ASCII
// case: name itself when it exists, else the first matching name in byte
// order. folders_only: only folders (or links to folders) count. Empty when
// none matches or dir cannot be read. Windows paths resolve their
// components with it too.
std::string plat_find_name_nocase(const std::string &dir, std::string_view name, bool folders_only);
