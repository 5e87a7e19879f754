// Wait groups: many process handles behind one slot of plat_wait_multiple
// (see plat_proc.h). The group's descriptor is an epoll instance over the
// members' pidfds; an epoll descriptor polls readable while any of its
// descriptors is ready, which is exactly "signalled while any member is".
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "kobj/plat_winerr.h"
#include "plat_proc.h"
#include "plat_proc_internal.h"

namespace {

struct group_data {
  std::vector<plat_handle> members;
};

void destroy_group(void *p) { delete static_cast<group_data *>(p); }

}  // namespace

uint32_t plat_create_wait_group(uint32_t count, const plat_handle *members, plat_handle *out) {
  if (out == nullptr) return PLAT_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (count == 0 || count > PLAT_WAIT_GROUP_MAX || members == nullptr)
    return PLAT_ERROR_INVALID_PARAMETER;
  auto *d = new (std::nothrow) group_data();
  if (d == nullptr) return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    int e = errno;
    delete d;
    return plat_errno_to_winerr(e);
  }
  d->members.assign(members, members + count);
  for (uint32_t i = 0; i < count; ++i) {
    if (plat_process_data_of(members[i]) == nullptr) {
      close(ep);
      delete d;
      return PLAT_ERROR_INVALID_HANDLE;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, plat_handle_fd(members[i]), &ev) != 0) {
      int e = errno;
      close(ep);
      delete d;
      // The same process twice is a caller's mistake, as on a wait.
      return e == EEXIST ? PLAT_ERROR_INVALID_PARAMETER : plat_errno_to_winerr(e);
    }
  }
  plat_handle h = plat_make_fd_handle(PLAT_HANDLE_WAIT_GROUP, ep, d, destroy_group);
  if (h == nullptr) {
    close(ep);
    delete d;
    return PLAT_ERROR_NOT_ENOUGH_MEMORY;
  }
  *out = h;
  return 0;
}

int plat_wait_group_signalled(plat_handle group) {
  if (group == nullptr || plat_handle_kind(group) != PLAT_HANDLE_WAIT_GROUP) return -1;
  auto *d = static_cast<group_data *>(plat_handle_data(group));
  for (size_t i = 0; i < d->members.size(); ++i)
    if (plat_fd_readable_now(plat_handle_fd(d->members[i])) > 0) return static_cast<int>(i);
  return -1;
}
