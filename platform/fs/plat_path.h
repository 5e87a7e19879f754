// Windows paths on this host. A drive path "X:\..." maps into the machine
// root's folder x/; a UNC path "\\host\X$\..." into a remote host's root
// drive; anything else is a native path with "\" read as "/".
#pragma once

#include <string>

std::string plat_path_to_native(const std::string &path);
// Expands %NAME% references: the Windows folders a program expects
// (%CommonProgramFiles%, %ProgramFiles%, %SystemRoot%, %windir%,
// %SystemDrive%) point into the machine root's drive C:, other names come
// from the environment; an unknown name stays as written.
std::string plat_expand_environment(const std::string &text);
