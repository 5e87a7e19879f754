// Shared between the logon and the account modules of the security family.
#pragma once

#include <string>

struct plat_credentials {
  std::string user;
  std::string domain;
  std::string password;
};

// The calling thread's impersonated credentials, or null.
const plat_credentials *plat_thread_credentials();
