// Default proxy of the machine for the controller connection. Importing
// the machine's proxy settings is not built yet: every host is reached
// directly until it is.
#include "cvc_socket.h"

const char *tmr_socket_get_host_proxy(const char *, bool) { return nullptr; }
