// cv-elc's requests: the dispatcher given to the library as the request
// callback, the configuration and discovery handlers, the stored
// configuration with its print-config and configuration-version callbacks,
// and the batch buffer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t ELC_BATCH_BUFFER_SIZE = 0xA00000;  // 10 MiB

struct elc_batch_buffer {
  char *data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

// Creates the hosts table and loads the stored configuration. False only
// on a start-up failure.
bool elc_process_init();
void elc_batch_init();
elc_batch_buffer *elc_batch();

int elc_request_handler(const char *name, const uint8_t *body, size_t size);
void elc_print_config();
const char *elc_app_config_version();
