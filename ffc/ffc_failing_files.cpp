// A file of a stream's family that cannot be opened or read (no read
// permission, a compressed rotation cut short) must not stop the files
// after it. The rule, applied wherever the reader meets such a file:
//
// 1. When the request has already completed messages, it ends with them
//    (a success that is not the end of the stream); everything readable
//    before the failure is therefore delivered first, up to the last
//    complete message.
// 2. Otherwise, the first time the file fails it is reported by name: the
//    request fails with a collect error naming the file and the cause, and
//    a health report says the same. The controller's state stays as it was.
// 3. When the reported file fails again on a later request, the reader
//    passes over it: the message built so far from complete lines is
//    delivered as complete, a warning names the file and the bytes left
//    behind, and reading goes on at the start of the next file of the
//    family.
// The reported names are kept per stream in this process and forgotten
// after a request that meets no failing file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cvc_health.h"
#include "cvc_log.h"
#include "ffc_collect.h"
#include "ffc_collect_internal.h"
#include "fs/plat_path.h"

namespace {

enum failure_step { FAIL_REQUEST, END_REQUEST, PASS_OVER };

// The size of a file on disk, -1 when it cannot be asked.
long long disk_size(const char *path) {
  struct stat st {};
  if (stat(plat_path_to_native(path).c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Steps 1 and 2 of the rule for file `index`, which cannot be opened
// (`reading` false) or read; PASS_OVER for step 3.
failure_step decide(ffc_reader *r, size_t index, bool reading, const char *why) {
  const char *func = "stream_file_failed";
  const stream_entry *s = r->files.stream;
  const char *name = ffc_names_name(&r->files.names, index);
  const char *verb = reading ? "read" : "opened";
  s->failure_seen = true;
  if (r->batch != nullptr && r->batch->count > 0) {
    cvc_logm(func, CVC_LOG_INFO, "FFC00000",
             "[COLLECT] logfile '%s' in '%s' can't be %s (%s); the %u messages collected "
             "before it are sent first",
             name, r->files.directory, verb, why, static_cast<unsigned>(r->batch->count));
    return END_REQUEST;
  }
  if (s->failed_files.count(name) == 0) {
    s->failed_files.emplace(name, false);
    s->failure_reason = std::string("can't ") + (reading ? "read" : "open") + " logfile '" +
                        name + "' in '" + r->files.directory + "' because " + why;
    cvc_health_report(func, CVC_LOG_ERROR, "FFC00024", CVC_ERR_KIND_ERRNO, 0,
                      "[COLLECT] %s; the file is passed over when it still fails on the next "
                      "request",
                      s->failure_reason.c_str());
    return FAIL_REQUEST;
  }
  return PASS_OVER;
}

// The level of the warning that passes over file `index`: a warning the
// first time, a trace line when the file is passed over again (a live file
// that stays unreadable is passed over on every request).
int pass_over_level(ffc_reader *r, size_t index) {
  bool &logged = r->files.stream->failed_files[ffc_names_name(&r->files.names, index)];
  const int level = logged ? CVC_LOG_TRACE : CVC_LOG_WARNING;
  logged = true;
  return level;
}

// Forgets the window, the message being built and the current file.
void drop_window(ffc_reader *r) {
  stream_drop_pending(r);
  r->files.window_fill = 0;
  r->files.window_pos = 0;
  r->files.consumed_lengths.clear();
  cvcfile_close(r->files.file);
  r->files.file = nullptr;
}

}  // namespace

void stream_failures_begin(const stream_entry *s) {
  s->failure_seen = false;
  s->failure_reason.clear();
}

void stream_failures_end(const stream_entry *s) {
  if (!s->failure_seen) s->failed_files.clear();
}

ffc_status stream_open_from(ffc_reader *r, size_t index) {
  const char *func = "stream_open_from";
  drop_window(r);
  const ffc_names_list &names = r->files.names;
  for (size_t i = index; i < names.count; i++) {
    char path[FFC_NAME_SIZE];
    if (!ffc_join_path(r->files.directory, ffc_names_name(&names, i), path)) {
      cvc_logm(func, CVC_LOG_CRITICAL, "FFC002913", "[COLLECT] file path %s.. is too long",
               path);
      return FFC_STATUS_CANT_OPEN;
    }
    cvcfile *f = cvcfile_open(path);
    if (f->fd > 0) {
      r->files.file = f;
      r->files.current = i;
      return FFC_STATUS_OK;
    }
    const std::string why = f->err_text != nullptr ? f->err_text : "unknown error";
    cvcfile_close(f);
    cvc_logm(func, CVC_LOG_ERROR, "FFC002914", "[COLLECT] can't open logfile %s because %s",
             path, why.c_str());
    switch (decide(r, i, false, why.c_str())) {
      case FAIL_REQUEST: return FFC_STATUS_CANT_OPEN;
      case END_REQUEST: return FFC_STATUS_BATCH_FULL;
      case PASS_OVER: break;
    }
    cvc_logm(func, pass_over_level(r, i), "FFC00025",
             "[COLLECT] passing over logfile '%s' in '%s', which still can't be opened (%s): "
             "its %lld bytes on disk are not collected",
             ffc_names_name(&names, i), r->files.directory, why.c_str(), disk_size(path));
  }
  return FFC_STATUS_NO_MORE;
}

void stream_file_failed(ffc_reader *r, size_t index, bool reading, const char *why,
                        ffc_status status) {
  r->failed_index = static_cast<int64_t>(index);
  r->failed_reading = reading;
  r->failed_why = why;
  r->failed_status = status;
}

ffc_status stream_failure_now(ffc_reader *r) {
  const size_t index = static_cast<size_t>(r->failed_index);
  const bool reading = r->failed_reading;
  const std::string why = r->failed_why;
  r->failed_index = -1;
  const failure_step step = decide(r, index, reading, why.c_str());
  if (step == FAIL_REQUEST) return r->failed_status;
  if (step == END_REQUEST) return FFC_STATUS_BATCH_FULL;
  // What was read of complete lines is a complete message: nothing that
  // could continue it is readable.
  if (stream_complete_pending(r)) return FFC_STATUS_BATCH_FULL;
  const char *name = ffc_names_name(&r->files.names, index);
  char path[FFC_NAME_SIZE];
  ffc_join_path(r->files.directory, name, path);
  if (!reading) {
    cvc_logm("stream_file_failed", pass_over_level(r, index), "FFC00025",
             "[COLLECT] passing over logfile '%s' in '%s', which still can't be opened (%s): "
             "its %lld bytes on disk are not collected",
             name, r->files.directory, why.c_str(), disk_size(path));
  } else {
    // The bytes after the last complete line (those of this file) and the
    // unreadable rest of the file stay behind.
    const int64_t read = r->files.file != nullptr ? r->files.file->pos : 0;
    const int64_t tail = std::min<int64_t>(r->files.window_fill - r->files.window_pos, read);
    cvc_logm("stream_file_failed", pass_over_level(r, index), "FFC00025",
             "[COLLECT] passing over the rest of logfile '%s' in '%s', which still can't be "
             "read (%s): collected up to offset %lld of its content; the %lld bytes read after "
             "that and the unreadable rest of the file (%lld bytes on disk) are not collected",
             name, r->files.directory, why.c_str(), static_cast<long long>(read - tail),
             static_cast<long long>(tail), disk_size(path));
  }
  return stream_open_from(r, index + 1);
}

ffc_status stream_next_file_failed(ffc_reader *r) {
  const size_t index = r->files.current + 1;
  char path[FFC_NAME_SIZE];
  if (index >= r->files.names.count ||
      !ffc_join_path(r->files.directory, ffc_names_name(&r->files.names, index), path))
    return FFC_STATUS_CANT_OPEN;
  cvcfile *f = cvcfile_open(path);
  if (f->fd > 0) {  // it opens now
    if (r->files.file != nullptr) {
      r->files.consumed_lengths.push_back(static_cast<uint64_t>(r->files.file->pos));
      cvcfile_close(r->files.file);
    }
    r->files.file = f;
    r->files.current = index;
    return FFC_STATUS_OK;
  }
  const std::string why = f->err_text != nullptr ? f->err_text : "unknown error";
  cvcfile_close(f);
  stream_file_failed(r, index, false, why.c_str(), FFC_STATUS_CANT_OPEN);
  return FFC_STATUS_CANT_OPEN;
}
