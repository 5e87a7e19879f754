#include "plat_root.h"

#include <cstdlib>

std::string plat_machine_root() {
  const char *r = std::getenv("CVSYS_ROOT");
  if (r != nullptr && *r != '\0') return r;
  return "/var/lib/cv-agent";
}

std::string plat_run_dir() { return plat_machine_root() + "/run"; }
