// Windows paths on this host.
//
// Every file function of the platform layer takes Windows-shaped paths and
// translates them here into paths of this host:
//
//   X:\dir\file                 <root>/x/dir/file     (root: plat_machine_root())
//   \\host\X$\dir\file          <host root>/x/dir/file
//   \\host\IPC$\PIPE\name       <host root>/ipc/PIPE/name  (the IPC share)
//   \\host\share\dir            <host root>/shares/share/dir
//   \\host                      <host root>
//   \\?\X:\...  \\?\UNC\host\share\...   as their plain forms
//   NUL                         /dev/null              (the null device)
//   anything else               native, with "\" read as "/"
//
// A host is named by its numeric address ("127.0.0.2", "::1") or by the
// literal IPv6 host form ("fe80--1s4.ipv6-literal.net" is "fe80::1%4"); its
// machine root is the folder <hosts>/<address>, where <hosts> is
// $CVSYS_HOSTS or <root>/hosts, found as plat_root.h describes (the same
// folder the registry and the accounts of that host use).
//
// Windows paths resolve case-insensitively below their base (the drive
// folder or the share folder): each component takes the name of the existing
// entry that matches it exactly or, failing that, without regard to ASCII
// case (the first such entry in byte order when several match). From the
// first component that does not exist on, the asked case is kept, so that a
// path can name a file or folder to be created. Windows paths are also
// normalised as Windows does: "/" separates like "\", empty and "."
// components are dropped, ".." goes up one level but never above the base.
// Native paths are taken as they are (case-sensitive, not normalised).
//
// Pure functions over the file system's current state: nothing is created,
// nothing is logged; the only side effect is reading directories.
#pragma once

#include <string>

#include "plat_root.h"  // plat_hosts_dir, plat_host_root

enum plat_path_kind {
  PLAT_PATH_NATIVE = 0,      // a path of this host
  PLAT_PATH_DRIVE = 1,       // X:\ of the local machine
  PLAT_PATH_HOST_DRIVE = 2,  // \\host\X$ (administrative share)
  PLAT_PATH_HOST_IPC = 3,    // \\host\IPC$
  PLAT_PATH_HOST_SHARE = 4,  // \\host\other share
  PLAT_PATH_NULL_DEVICE = 5, // NUL
  PLAT_PATH_HOST = 6,        // \\host alone: the host's machine root
};

struct plat_path_target {
  plat_path_kind kind = PLAT_PATH_NATIVE;
  std::string host;       // host kinds: the address the host name stands for
  std::string host_root;  // host kinds: the host's machine root folder
  std::string native;     // the translated path
};

// Translates a path and tells what it names. A UNC name whose host part
// cannot be an address folder (empty, "." or "..") is taken as native.
plat_path_target plat_path_translate(const std::string &path);

// The translated path alone (plat_path_translate(path).native).
std::string plat_path_to_native(const std::string &path);

// Expands %NAME% references: the Windows folders a program expects
// (%CommonProgramFiles%, %ProgramFiles%, %SystemRoot%, %windir%,
// %SystemDrive%, %ProgramData% ...) point into the machine root's drive C:,
// other names come from the environment; an unknown name stays as written.
std::string plat_expand_environment(const std::string &text);
