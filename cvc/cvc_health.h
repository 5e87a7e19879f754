// Health reporting: one call logs a failure and queues a health item; the
// session loop attaches the pending update to the next packet it sends.
#pragma once

#include <cstdint>

#include "cvc_health.piqi.pb.h"

enum { CVC_ERR_KIND_WINDOWS = 0, CVC_ERR_KIND_ERRNO = 1 };

void cvc_health_report(const char *func, int level, const char *id,
                       int error_kind, uint32_t error_code, const char *fmt,
                       ...) __attribute__((format(printf, 6, 7)));
// True when the pending update's status is not STATUS_OK.
bool cvc_health_pending();
// The pending update (the session loop sets its timestamp and sends it).
cvc_health::status_update *cvc_health_update();
// Clears the update after a packet carrying it was sent.
void cvc_health_delivered();
