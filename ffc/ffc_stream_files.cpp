// Walking a stream's sorted files: the oldest first, then each newer one.
#include <cstring>
#include <string>

#include "cvc_log.h"
#include "ffc_find.h"

namespace {

constexpr size_t kInitialConsumed = 256;

// Opens a file of the list; null (logged with the layer's text) on failure.
cvcfile *open_file(const char *path, const char *func, const char *id) {
  cvcfile *f = cvcfile_open(path);
  if (f->fd > 0) return f;
  cvc_logm(func, CVC_LOG_ERROR, id, "[COLLECT] can't open logfile %s because %s", path,
           f->err_text != nullptr ? f->err_text : "");
  cvcfile_close(f);
  return nullptr;
}

}  // namespace

bool ffc_join_path(const char *directory, const char *name, char path[FFC_NAME_SIZE]) {
  const size_t d = std::strlen(directory), n = std::strlen(name);
  const size_t total = d + 1 + n;
  std::string joined;
  joined.reserve(total);
  joined.append(directory, d).append(1, '/').append(name, n);
  const size_t kept = total < FFC_NAME_SIZE ? total : FFC_NAME_SIZE - 1;
  std::memcpy(path, joined.data(), kept);
  path[kept] = '\0';
  return total < FFC_NAME_SIZE;
}

ffc_status stream_first_file(stream_reader *r) {
  const char *func = "stream_first_file";
  if (r->names.count == 0) {
    cvc_logm(func, CVC_LOG_WARNING, "FFC002912", "[COLLECT] it is nothing for collect");
    return FFC_STATUS_NO_MORE;
  }
  char path[FFC_NAME_SIZE];
  if (!ffc_join_path(r->directory, ffc_names_name(&r->names, 0), path)) {
    cvc_logm(func, CVC_LOG_CRITICAL, "FFC002913", "[COLLECT] file path %s.. is too long",
             path);
    return FFC_STATUS_CANT_OPEN;
  }
  cvcfile *f = open_file(path, func, "FFC002914");
  if (f == nullptr) return FFC_STATUS_CANT_OPEN;
  cvcfile_close(r->file);
  r->file = f;
  r->current = 0;
  r->window_fill = 0;
  r->window_pos = 0;
  r->consumed_lengths.clear();
  r->consumed_lengths.reserve(kInitialConsumed);
  return FFC_STATUS_OK;
}

ffc_status stream_next_file(stream_reader *r) {
  const char *func = "stream_next_file";
  const size_t next = r->current + 1;
  if (next >= r->names.count) return FFC_STATUS_NO_MORE;
  char path[FFC_NAME_SIZE];
  if (!ffc_join_path(r->directory, ffc_names_name(&r->names, next), path)) {
    cvc_logm(func, CVC_LOG_WARNING, "FFC002920", "[COLLECT] file name %s.. is too long",
             path);
    return FFC_STATUS_CANT_OPEN;
  }
  // The current file stays until the next one is open: its bytes in the
  // window stay mapped when the next one fails.
  cvcfile *f = open_file(path, func, "FFC002921");
  if (f == nullptr) return FFC_STATUS_CANT_OPEN;
  if (r->file != nullptr) {
    r->consumed_lengths.push_back(static_cast<uint64_t>(r->file->pos));
    cvcfile_close(r->file);
  }
  r->file = f;
  r->current = next;
  return FFC_STATUS_OK;
}
