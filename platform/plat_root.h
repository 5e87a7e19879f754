// The machine root: the directory that stands for one emulated Windows
// machine (registry, drives, named kernel objects, remote hosts).
#pragma once

#include <string>

// The local machine root: $CVSYS_ROOT, else /var/lib/cv-agent.
std::string plat_machine_root();
// Folder of the named kernel objects of the local machine: <root>/run.
std::string plat_run_dir();
