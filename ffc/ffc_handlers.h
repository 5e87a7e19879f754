// cv-ffc's requests: the dispatcher given to the library as the request
// callback, the three handlers ("ffc_config", "ffc_collect",
// "ffc_list_files"), the stored configuration with its print-config and
// configuration-version callbacks, and the impersonation that reaches
// remote shares with a source's credentials.
//
// Every handler sends exactly one reply and returns 0: 200 with the reply
// message (collect: collect_output, then the sections "host_metadata" and
// "formatted_ts_logs" when messages were collected), 500 with the error
// message, or a protocol error 400 (parameters that do not parse) or 404
// (unknown request name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ffc_collect.h"
#include "ffc_proto.piqi.pb.h"
#include "kobj/plat_kobj.h"

// The request callback.
int ffc_request_handler(const char *name, const uint8_t *body, size_t size);

// Reads the stored configuration entry ("<instance>.conf") and, when it
// parses, rebuilds the source table from it (errors ignored) and marks it
// loaded. True when a stored configuration is loaded.
bool ffc_load_stored_config();
// Reads the collector's local settings from the registry (beside the
// library's): "multiline_idle_seconds" (decimal text, default 0; see
// ffc_set_multiline_idle_seconds).
void ffc_load_local_settings();
// print-config: the stored configuration in protobuf text form.
void ffc_print_config();
// The stored configuration's config_version, or null.
const char *ffc_app_config_version();

// The batch buffer, allocated once (16 MiB) by ffc_batch_init.
void ffc_batch_init();
ffc_batch_buffer *ffc_batch();

// Logs on with a source's credentials (once; the token is kept in *token)
// and impersonates them on this thread. Succeeds without doing anything
// when there is no token and no user name. Failures are logged (FFC00002,
// FFC00008) and leave their text in ffc_last_impersonation_error().
bool impersonate(const std::string &user, plat_handle *token, const std::string &host,
                 const std::string &password);
// Reverts the thread to the process's identity (a failure only sets the
// last impersonation error text).
void ffc_revert_to_self();
const char *ffc_last_impersonation_error();
// Releases a token when the source table is rebuilt: revert, then close.
void ffc_release_token(plat_handle token);
