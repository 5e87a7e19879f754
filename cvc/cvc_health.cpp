#include "cvc_health.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cvc_log.h"
#include "tmr_system.h"

namespace {

constexpr int kMaxItems = 100;
constexpr size_t kTextSize = 1024;

cvc_health::status_update *g_update = nullptr;
int g_overflow = 0;
char g_text[kTextSize];

cvc_health::status_update &update() {
  if (g_update == nullptr) {
    g_update = new cvc_health::status_update();
    g_update->set_status(cvc_health::STATUS_OK);
    g_update->set_timestamp(0);
  }
  return *g_update;
}

// Builds "%.8s <message>[: <error text>]" into the shared item buffer,
// marking a text that filled the buffer with "...".
void build_text(const char *id, int error_kind, uint32_t error_code,
                const char *fmt, va_list ap) {
  size_t used = 0;
  auto room = [&]() { return kTextSize - used; };
  auto advance = [&](int n) {
    if (n < 0) return;
    used += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
  };
  advance(std::snprintf(g_text, kTextSize, "%.8s ", id));
  if (room() > 1) advance(std::vsnprintf(g_text + used, room(), fmt, ap));
  if (error_code != 0 && room() > 1) {
    const char *et = error_kind == CVC_ERR_KIND_WINDOWS
                         ? tmr_system_error_text(error_code)
                         : cvc_errno_text(static_cast<int>(error_code));
    advance(std::snprintf(g_text + used, room(), ": %s", et));
  }
  if (room() < 2) std::memcpy(g_text + kTextSize - 4, "...", 4);
}

void build_text_v(const char *id, int error_kind, uint32_t error_code,
                  const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  build_text(id, error_kind, error_code, fmt, ap);
  va_end(ap);
}

}  // namespace

void cvc_health_report(const char *func, int level, const char *id,
                       int error_kind, uint32_t error_code, const char *fmt,
                       ...) {
  cvc_lock();
  cvc_health::status_update &u = update();
  cvc_health::status st;
  cvc_health::status_update_item_type type;
  if (level == CVC_LOG_CRITICAL) {
    st = cvc_health::STATUS_ERROR;
    type = cvc_health::ERROR_UPDATE;
  } else if (level == CVC_LOG_ERROR) {
    st = cvc_health::STATUS_WARNING;
    type = cvc_health::WARNING_UPDATE;
  } else {
    st = cvc_health::STATUS_OK;
    type = cvc_health::INFO_UPDATE;
  }
  if (st > u.status()) u.set_status(st);
  int log_level = u.status() == cvc_health::STATUS_ERROR     ? CVC_LOG_ERROR
                  : u.status() == cvc_health::STATUS_WARNING ? CVC_LOG_WARNING
                                                             : CVC_LOG_INFO;
  char line[kTextSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  cvc_log(error_code, error_kind == CVC_ERR_KIND_WINDOWS, func, log_level, id,
          "%s", line);

  va_start(ap, fmt);
  if (u.item_size() < kMaxItems) {
    g_overflow = 0;
    build_text(id, error_kind, error_code, fmt, ap);
    cvc_health::status_update_item *item = u.add_item();
    item->set_type(type);
    item->set_details(g_text);
  } else {
    g_overflow++;
    build_text_v("CVC00601", CVC_ERR_KIND_WINDOWS, 0,
                 "skipped %d cvc_health status updates", g_overflow);
    cvc_health::status_update_item *item = u.mutable_item(kMaxItems - 1);
    item->set_type(cvc_health::INFO_UPDATE);
    item->set_details(g_text);
  }
  va_end(ap);
  cvc_unlock();
}

bool cvc_health_pending() {
  cvc_lock();
  bool pending = update().status() != cvc_health::STATUS_OK;
  cvc_unlock();
  return pending;
}

cvc_health::status_update *cvc_health_update() { return &update(); }

void cvc_health_delivered() {
  cvc_lock();
  update().clear_item();
  update().set_status(cvc_health::STATUS_OK);
  cvc_unlock();
}
