// The repository of message files copied from remote hosts.
#include "elc_repo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "cvc_config.h"
#include "cvc_health.h"
#include "cvc_log.h"
#include "elc_hosts.h"
#include "elc_remote.h"
#include "fs/plat_file.h"
#include "text/plat_utf16.h"
#include "time/plat_time.h"
#include "tmr_system.h"

namespace {

// Set by elc_repo_init, only in remote mode, to the base folder's "repo". Every repository path
// below is built under it, so init must run first.
std::string g_root;

// kAccessDenied and kAlreadyExists are compared against the raw positive codes returned by plat
// calls.
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kAlreadyExists = 183;
// Returned as it is, already negative, like the -code results of the other functions here.
constexpr int kBadPathName = -161;

// Every plat file call takes UTF-16 paths, so each UTF-8 path is converted at the call.
std::u16string w(const std::string &s) { return plat_utf8_to_utf16(s); }

std::string join(const std::string &a, const std::string &b) { return a + "\\" + b; }

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Existence means only that the attribute query succeeded.
bool exists(const std::string &path) {
  plat_file_attribute_data d;
  return plat_get_file_attributes_ex(w(path).c_str(), &d) == 0;
}

std::string err_text(uint32_t code) { return tmr_system_error_text(code); }


// SHA-256 of a file read with the thread's credentials: false when it
// cannot be read.
bool file_digest(const std::string &path, unsigned char out[32]) {
  // Failing to resolve, open, read or hash the file all return false, so callers cannot tell those
  // cases apart.
  std::string native;
  if (plat_file_resolve(path, false, &native) != 0) return false;
  int fd = -1;
  if (plat_file_open(native, O_RDONLY, 0, &fd) != 0) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  unsigned char buf[65536];
  // Reads until read returns 0 at end of file. A negative read clears ok, and then no digest is
  // finalised.
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  }
  unsigned int len = 0;
  // A SHA-256 digest must come out as exactly 32 bytes.
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  close(fd);
  return ok;
}

}  // namespace

// The digest is stored as 32 raw bytes, not as hex.
bool elc_file_digest(const std::string &path, std::string *digest) {
  unsigned char d[32];
  if (!file_digest(path, d)) return false;
  digest->assign(reinterpret_cast<const char *>(d), sizeof d);
  return true;
}

namespace {

// The two paths name one file (links followed).
bool same_file(const std::string &a, const std::string &b) {
  // Compares the file index and the volume serial number. Two hard links to one file are the same;
  // two equal copies are not. Any open or query failure gives false, and handles that were opened
  // are always closed.
  plat_file_information ia, ib;
  plat_handle fa = nullptr, fb = nullptr;
  bool same = false;
  if (plat_open_file(w(a).c_str(), false, &fa) == 0 && plat_open_file(w(b).c_str(), false, &fb) == 0 &&
      plat_get_file_information_by_handle(fa, &ia) == 0 &&
      plat_get_file_information_by_handle(fb, &ib) == 0)
    same = ia.file_index == ib.file_index && ia.volume_serial_number == ib.volume_serial_number;
  if (fa != nullptr) plat_close_handle(fa);
  if (fb != nullptr) plat_close_handle(fb);
  return same;
}

// A file that cannot be read counts as different.
bool same_contents(const std::string &a, const std::string &b) {
  unsigned char da[32], db[32];
  return file_digest(a, da) && file_digest(b, db) && std::memcmp(da, db, sizeof da) == 0;
}

// Replaces repo\delete_me, so only the most recently moved file is kept there; elc_repo_init
// removes it at start. Returns 0 or the negated move code.
int move_instead_of_delete(const std::string &path) {
  cvc_logm("move_instead_of_delete", CVC_LOG_TRACE, "ELC00400",
           "Use move_instead_of delete workaround function for file [%s]", path.c_str());
  const uint32_t rc = plat_move_file_ex(w(path).c_str(), w(join(g_root, "delete_me")).c_str(),
                                        PLAT_MOVEFILE_REPLACE_EXISTING);
  return rc == 0 ? 0 : -static_cast<int>(rc);
}

// Deletes a file (or a link) if it is there; a file that cannot be deleted
// is moved over repo\delete_me.
int remove_if_exists(const std::string &path) {
  const char *func = "remove_if_exists";
  // Deleting is tried even when the attribute query fails. Both outcomes return 0, so a path that
  // is absent is never an error.
  if (!exists(path)) {
    // A symbolic link whose target is gone still has to go.
    if (plat_delete_file(w(path).c_str()) == 0) return 0;
    return 0;
  }
  plat_set_file_attributes(w(path).c_str(), 0x80);
  uint32_t rc = plat_delete_file(w(path).c_str());
  // The move's negative result is turned back into a positive code so both failures share the
  // logging and reporting below.
  if (rc == kAccessDenied) rc = static_cast<uint32_t>(-move_instead_of_delete(path));
  if (rc == 0) return 0;
  cvc_logm(func, CVC_LOG_WARNING, "ELC00401", "Unable to remove file [%s], errcode %d, err_msg %s",
           path.c_str(), static_cast<int>(rc), err_text(rc).c_str());
  cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00402", CVC_ERR_KIND_WINDOWS, rc,
                    "Unable to remove file [%s]", path.c_str());
  return -static_cast<int>(rc);
}

// Creates a folder with its parents; one that another instance created at
// the same moment counts as made.
uint32_t make_dirs(const std::string &dir) {
  // A mkdirs failure with the folder present afterwards counts as success.
  const uint32_t rc = tmr_system_mkdirs(dir.c_str());
  return rc != 0 && tmr_system_dir_exists(dir.c_str()) ? 0 : rc;
}

std::string folder_of(const std::string &path) {
  const size_t at = path.find_last_of('\\');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The host's share folder; "" (reported) when its OS name is unknown.
std::string share_folder(const host_entry &h, const char *func) {
  // An empty OS name gives an empty share folder, and every share operation is then skipped.
  const std::string share = elc_repo_share_folder(h);
  if (share.empty()) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00424", "windows name is undefined for host %s",
             h.host_name.c_str());
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00427", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to form share path, host [%s]", h.host_name.c_str());
  }
  return share;
}

// Links the host's local file into the share folder as its version and
// makes the newest link point at the newest version. A version that exists
// with other contents is left alone: the host keeps its own copy.
int create_link_in_share(const host_entry &h, const std::string &local, const std::string &key,
                         const std::string &file, bool only_if_missing) {
  const char *func = "create_link_in_share";
  const std::string share = share_folder(h, func);
  if (share.empty()) return -1;
  uint64_t size = 0, time = 0;
  if (!elc_file_identity(local, &size, &time)) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00430", CVC_ERR_KIND_WINDOWS, 0,
                      "Unable to get file attributes [%s]", local.c_str());
    return -2;
  }
  // Layout in the share: share\key\<version>\file is one version, and share\key\file is the link
  // to the newest version. The version name comes from the local file's size and last-write time.
  const std::string key_dir = join(share, key);
  const std::string version_dir = join(key_dir, elc_repo_version_name(size, time));
  const std::string version = join(version_dir, file);
  const std::string newest = join(key_dir, file);
  // Used when the local file is already current: nothing is done when both links are already
  // there.
  if (only_if_missing && exists(version) && exists(newest)) return 0;
  uint32_t rc = make_dirs(version_dir);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00431", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to create path in share - [%s]", version_dir.c_str());
    return -static_cast<int>(rc);
  }
  // An existing version is handled like a hard-link creation that lost a race, through the
  // already-exists path.
  rc = exists(version) ? kAlreadyExists
                       : plat_create_hard_link(w(version).c_str(), w(local).c_str());
  if (rc == kAlreadyExists) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC00432",
             "Update Shared Path:Looks like we've just catch a race condition new_share_link "
             "[%s], from [%s]",
             version.c_str(), local.c_str());
    // When both are the same file, the local copy is already the shared version and only the
    // newest link remains to update.
    if (!same_file(version, local)) {
      if (!same_contents(version, local)) {
        cvc_logm(func, CVC_LOG_WARNING, "ELC00000",
                 "Shared version [%s] differs from [%s] of host [%s], keeping the host's own copy",
                 version.c_str(), local.c_str(), h.host_name.c_str());
        // Returns without touching the newest link, so a differing host never changes what the
        // share's newest is.
        return 0;
      }
      // The same version is stored already (also by another instance just
      // now): the host's copy becomes a link to it, one copy per edition.
      if (remove_if_exists(local) == 0 &&
          plat_create_symbolic_link(w(local).c_str(), w(version).c_str(), 0) != 0)
        cvc_logm(func, CVC_LOG_WARNING, "ELC00426",
                 "Unable to create symbolic link for [%s], existing file [%s]", local.c_str(),
                 version.c_str());
    }
  } else if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00433", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to create hard link: new file [%s], existent file [%s]",
                      version.c_str(), local.c_str());
    return -static_cast<int>(rc);
  }
  uint64_t nsize = 0, ntime = 0;
  // The newest link is replaced only when it is older than this version. With ntime 100 and time
  // 200 it is removed and relinked; an equal or newer time leaves it as it is.
  if (exists(newest)) {
    if (!elc_file_identity(newest, &nsize, &ntime)) {
      cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00434", CVC_ERR_KIND_WINDOWS, 0,
                        "Unable to get file attributes [%s]", newest.c_str());
      return -2;
    }
    if (ntime >= time) return 0;
    if (remove_if_exists(newest) != 0) return -1;
  }
  // Another instance creating the link at the same moment gives already-exists, which is only
  // traced.
  rc = plat_create_hard_link(w(newest).c_str(), w(version).c_str());
  if (rc == kAlreadyExists) {
    cvc_logm(func, CVC_LOG_TRACE, "ELC00435",
             "Update Latest: Looks like we've just catch a race condition last_shared [%s], "
             "new_share_link [%s]",
             newest.c_str(), version.c_str());
  } else if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00436", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to create hardlink to [%s], existing file [%s]", newest.c_str(),
                      version.c_str());
    return -static_cast<int>(rc);
  }
  return 0;
}

// The shared version of the remote file, when one with the same size, time
// and contents exists: the host's file becomes a symbolic link to it.
// 1 when linked, 0 when there is none to use, negative on failure.
int find_link_in_shared(const host_entry &h, const std::string &remote, uint64_t size,
                        uint64_t time, const std::string &local, const std::string &key,
                        const std::string &file) {
  const char *func = "find_link_in_shared";
  const std::string share = share_folder(h, func);
  // No share folder means no shared version, and the caller copies the file.
  if (share.empty()) return 0;
  // The same layout create_link_in_share writes: share\key\<size and time version>\file.
  const std::string version = join(join(join(share, key), elc_repo_version_name(size, time)), file);
  if (!exists(version)) return 0;
  // Size and time say nothing of the contents: another host of the same
  // edition must not decide what this host's events are rendered with.
  if (!same_contents(remote, version)) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00000",
             "Shared version [%s] has other contents than [%s], copying it", version.c_str(),
             remote.c_str());
    return 0;
  }
  // The local folder must exist before the symbolic link can be created in it.
  const std::string dir = folder_of(local);
  uint32_t rc = make_dirs(dir);
  if (rc != 0) {
    cvc_logm("elc_remote_create_symlink", CVC_LOG_WARNING, "ELC00425", "Unable to create path [%s]",
             dir.c_str());
    return -static_cast<int>(rc);
  }
  rc = plat_create_symbolic_link(w(local).c_str(), w(version).c_str(), 0);
  if (rc != 0) {
    cvc_logm("elc_remote_create_symlink", CVC_LOG_WARNING, "ELC00426",
             "Unable to create symbolic link for [%s], existing file [%s]", local.c_str(),
             version.c_str());
    cvc_logm(func, CVC_LOG_WARNING, "ELC00429", "Error while creating symlink %s, %s",
             local.c_str(), version.c_str());
    return -static_cast<int>(rc);
  }
  // 1 tells load_file that the host's file now exists and no copy is needed.
  return 1;
}

// Returns 0 or a negated system code, which load_file tests with elc_error_is_non_fatal.
int do_copy_file(const std::string &remote, const std::string &local) {
  const char *func = "do_copy_file";
  const std::string dir = folder_of(local);
  uint32_t rc = make_dirs(dir);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00421", "Unable to create path [%s]", dir.c_str());
    return -static_cast<int>(rc);
  }
  // The old local file goes first, so a failure further on leaves no outdated module standing.
  if (remove_if_exists(local) != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00422", "Unable to remove file [%s]", local.c_str());
    return -1;
  }
  // The copy is made under a temporary name and moved into place whole: a
  // copy cut short (also by the end of the process) never stands as the
  // host's module. Listings pass over the temporary names.
  // (The process id keeps instances that share the repository apart.)
  const std::string part = local + "." + std::to_string(getpid()) + ELC_REPO_PART_SUFFIX;
  // Clears a temporary file left by an earlier run of the same process id.
  plat_delete_file(w(part).c_str());
  rc = plat_copy_file(w(remote).c_str(), w(part).c_str(), true);
  if (rc == 0)
    rc = plat_move_file_ex(w(part).c_str(), w(local).c_str(), PLAT_MOVEFILE_REPLACE_EXISTING);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00423", "Unable to copy [%s] to [%s], err_code %d, err_msg %s",
             remote.c_str(), local.c_str(), static_cast<int>(rc), err_text(rc).c_str());
    // The temporary file is removed on any failure of the copy or of the move.
    plat_delete_file(w(part).c_str());
    return -static_cast<int>(rc);
  }
  return 0;
}

// Last resort after a failed copy: the host's file becomes a hard link to the share's newest
// version, whatever version that is. The results of the folder creation and the removal are
// ignored; only the link decides.
int try_last_file_version_from_shared(const host_entry &h, const std::string &local,
                                      const std::string &key, const std::string &file) {
  const char *func = "try_last_file_version_from_shared";
  const std::string share = elc_repo_share_folder(h);
  const std::string newest = share.empty() ? std::string() : join(join(share, key), file);
  if (newest.empty() || !exists(newest)) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00437", "Can't find file [%s], there no more places to search",
             newest.c_str());
    return -2;
  }
  tmr_system_mkdirs(folder_of(local).c_str());
  remove_if_exists(local);
  const uint32_t rc = plat_create_hard_link(w(local).c_str(), w(newest).c_str());
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00438",
             "Unable to create hardlink file [%s], existent file [%s]", local.c_str(),
             newest.c_str());
    return -static_cast<int>(rc);
  }
  return 0;
}

// Tries in order: keep an unchanged local file and make sure the share links exist; reuse a shared
// version with equal size, time and contents; copy and publish to the share; after a non-fatal
// copy error, link the share's newest version. Returns 0 or the copy's error.
int load_file(const host_entry &h, const std::string &key, const std::string &file,
              const std::string &remote, const std::string &local) {
  const char *func = "load_file";
  uint64_t rsize = 0, rtime = 0, lsize = 0, ltime = 0;
  uint32_t err = 0;
  const bool have_remote = elc_file_identity(remote, &rsize, &rtime, &err);
  if (!have_remote)
    cvc_logm(func, CVC_LOG_WARNING, "ELC00419",
             "Unable to get file attributes, file: [%s], err_code [%d], err_msg [%s]",
             remote.c_str(), static_cast<int>(err), err_text(err).c_str());
  // Unchanged means the same size and the same last-write time as the remote file. Errors from
  // linking are only logged and still return 0.
  if (have_remote && elc_file_identity(local, &lsize, &ltime) && lsize == rsize && ltime == rtime) {
    const int lrc = create_link_in_share(h, local, key, file, true);
    if (lrc != 0)
      cvc_logm(func, CVC_LOG_WARNING, "ELC00439", "Files are identical but, error %d occured", lrc);
    return 0;
  }
  // A removal failure is logged, but the load carries on.
  if (remove_if_exists(local) != 0)
    cvc_logm(func, CVC_LOG_WARNING, "ELC00440", "Unable to do remove outdated file [%s]",
             local.c_str());
  // Only possible when the remote identity is known, since the version name needs its size and
  // time.
  if (have_remote && find_link_in_shared(h, remote, rsize, rtime, local, key, file) == 1) return 0;
  const int crc = do_copy_file(remote, local);
  if (crc == 0) {
    // Publishing is best effort: its result does not change the 0.
    create_link_in_share(h, local, key, file, false);
    return 0;
  }
  if (elc_error_is_non_fatal(crc)) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00441",
             "Unable to load file because of Non-Fatal error %d, try to find last file version in "
             "shared path",
             crc);
    if (try_last_file_version_from_shared(h, local, key, file) == 0) return 0;
  }
  return crc;
}

// One file's name cut from a path (after the last backslash or slash).
std::string file_part(const std::string &path) {
  // Accepts both separators: "a/b\\c.dll" gives "c.dll".
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

int elc_repo_init() {
  const char *func = "elc_repo_init";
  // Outside remote mode the repository is not set up and g_root stays empty.
  if (!elc_remote_mode()) return 0;
  const cvc_config_t *c = cvc_config_get();
  const std::string base = c != nullptr ? c->base_dir : std::string();
  // A missing config or an empty base_dir puts the repository under ".\repo".
  g_root = join(base.empty() ? std::string(".") : base, "repo");
  const uint32_t rc = tmr_system_mkdirs(g_root.c_str());
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00000", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to create repository [%s]", g_root.c_str());
    return -static_cast<int>(rc);
  }
  // delete_me may be a folder or a file, so both removals are tried and their results ignored.
  const std::string del = join(g_root, "delete_me");
  plat_remove_directory(w(del).c_str());
  plat_set_file_attributes(w(del).c_str(), 0x80);
  plat_delete_file(w(del).c_str());
  cvc_logm(func, CVC_LOG_TRACE, "ELC00459", "Loading elc repo dynamic procedures");
  return 0;
}

const std::string &elc_repo_root() { return g_root; }

// Control bytes, DEL and the characters Windows forbids in names become '%' plus their decimal
// code, so ':' gives "%58". A '%' already in the name passes unchanged.
std::string elc_safe_component(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 32 || c == 127 || std::strchr("<>:\"/\\|?*", c) != nullptr)
      out += "%" + std::to_string(c);
    else
      out.push_back(static_cast<char>(c));
  }
  auto encode_last = [&out] {
    const unsigned char c = static_cast<unsigned char>(out.back());
    out.pop_back();
    out += "%" + std::to_string(c);
  };
  // An empty component becomes "%0" so that it still names a folder.
  if (out.empty()) return "%0";
  // Windows drops trailing dots and spaces: "..", "." and "name." would not
  // stay the names they look like.
  if (out.back() == '.' || out.back() == ' ') encode_last();
  // Device names, also with an extension.
  std::string stem = lower(out.substr(0, out.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char *const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  bool device = std::find_if(std::begin(kDevices), std::end(kDevices),
                             [&](const char *d) { return stem == d; }) != std::end(kDevices);
  // COM and LPT followed by one digit are devices as well, for example "lpt1".
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) &&
      std::isdigit(static_cast<unsigned char>(stem[3])))
    device = true;
  // The last character of the stem is encoded and the extension kept: "nul.txt" gives
  // "nu%108.txt", and "com1" gives "com%49".
  if (device) {
    const size_t dot = out.find('.');
    const std::string rest = dot == std::string::npos ? std::string() : out.substr(dot);
    out = out.substr(0, dot == std::string::npos ? out.size() : dot);
    encode_last();
    out += rest;
  }
  // After the cut to 255 bytes, trailing dots and spaces are dropped while the name is longer than
  // 252. From 252 down the last one is encoded instead, which adds 2 bytes and stays within 255.
  if (out.size() > 255) {
    // A trailing dot or space the cut leaves goes too, or is encoded.
    out.resize(255);
    while (out.back() == '.' || out.back() == ' ') {
      if (out.size() <= 252) {
        encode_last();
        break;
      }
      out.pop_back();
    }
  }
  return out;
}

// Splits on backslashes and drops empty components, then encodes each one: "a\\\\b\\" gives "a\b".
// A key with no components gives "%0".
std::string elc_safe_key(const std::string &key) {
  std::string out;
  size_t start = 0;
  // start <= size lets the last component through; after it, start becomes size + 1 and the loop
  // ends.
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    if (end > start) {
      if (!out.empty()) out += "\\";
      out += elc_safe_component(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return out.empty() ? "%0" : out;
}

// Colons in the host name, as in an IPv6 address, become '-' before encoding.
std::string elc_repo_key_folder(const host_entry &h, const std::string &key) {
  std::string host = h.host_name;
  std::replace(host.begin(), host.end(), ':', '-');
  return join(join(g_root, elc_safe_component(host)), elc_safe_key(key));
}

// One share folder per OS name, so hosts with the same OS name share versions.
std::string elc_repo_share_folder(const host_entry &h) {
  if (h.props.os_name.empty()) return std::string();
  return join(g_root, "[shared-" + elc_safe_component(h.props.os_name) + "]");
}

// A file time counts 100 ns units since 1601; subtracting 11644473600 seconds moves it to the Unix
// epoch.
std::string elc_repo_version_name(uint64_t size, uint64_t last_write) {
  const int64_t unix_seconds =
      static_cast<int64_t>(last_write / 10000000ULL) - INT64_C(11644473600);
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  char stamp[32] = "00000000000000";
  // The stamp is YYYYMMDDhhmmss in the process's local time, so a size of 1024 gives
  // "<stamp>_1024". When localtime_r fails, fourteen zeros stand in.
  if (localtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return std::string(stamp) + "_" + std::to_string(size);
}

// *size and *last_write are set only on success. *error, when given, receives the failing code.
bool elc_file_identity(const std::string &path, uint64_t *size, uint64_t *last_write,
                       uint32_t *error) {
  const char *func = "GetFileAttributesWrapper";
  plat_handle f = nullptr;
  uint32_t rc = plat_open_file(w(path).c_str(), false, &f);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00453", "Unable to open file %s, err_code %u", path.c_str(), rc);
    cvc_logm(func, CVC_LOG_WARNING, "ELC00456", "Unable to get file inforation, file  [%s]",
             path.c_str());
    if (error != nullptr) *error = rc;
    return false;
  }
  plat_file_information info;
  rc = plat_get_file_information_by_handle(f, &info);
  plat_close_handle(f);
  if (rc != 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00454", "Unable to get file information, err_code %u", rc);
    cvc_logm(func, CVC_LOG_WARNING, "ELC00456", "Unable to get file inforation, file  [%s]",
             path.c_str());
    if (error != nullptr) *error = rc;
    return false;
  }
  *size = info.size;
  *last_write = info.last_write_time;
  cvc_logm(func, CVC_LOG_TRACE, "ELC00455", "File attributes [%s], high_size %u, log_size %u, time %llu",
           path.c_str(), static_cast<unsigned>(info.size >> 32), static_cast<unsigned>(info.size),
           static_cast<unsigned long long>(info.last_write_time));
  return true;
}

// The key folder's last-write time records the download. The folder is created when missing, and
// only the last-write time is changed.
int elc_set_download_timestamp(const std::string &folder) {
  const char *func = "elc_set_download_timestamp";
  uint32_t rc = make_dirs(folder);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00442", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to set download timestamp for [%s]", folder.c_str());
    return -static_cast<int>(rc);
  }
  plat_handle f = nullptr;
  rc = plat_open_file(w(folder).c_str(), true, &f);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00443", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to open path to modify timestamp [%s]", folder.c_str());
    return -static_cast<int>(rc);
  }
  const uint64_t now = plat_get_system_time_as_file_time();
  rc = plat_set_file_time(f, nullptr, nullptr, &now);
  plat_close_handle(f);
  if (rc != 0) {
    cvc_health_report(func, CVC_LOG_CRITICAL, "ELC00444", CVC_ERR_KIND_WINDOWS, rc,
                      "Unable to set file timestamp for [%s]", folder.c_str());
    return -static_cast<int>(rc);
  }
  return 0;
}

// When the open succeeds, *file_time is written even if the time query fails; when the open fails,
// it is left untouched.
bool elc_get_download_timestamp(const std::string &folder, uint64_t *file_time) {
  plat_handle f = nullptr;
  if (plat_open_file(w(folder).c_str(), false, &f) != 0) return false;
  uint64_t lw = 0;
  const bool ok = plat_get_file_time(f, nullptr, nullptr, &lw) == 0;
  plat_close_handle(f);
  *file_time = lw;
  return ok;
}

int elc_repo_download_file(host_entry *h, const std::string &source, const std::string &key,
                           bool language) {
  const char *func = "elc_repo_download_file";
  const std::string folder = elc_repo_key_folder(*h, key);
  if (source.empty()) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00445", "from parameter is NULL, host [%s], to_raw [%s]",
             h->host_name.c_str(), folder.c_str());
    // -87 is returned for an empty source before any path work.
    return -87;
  }
  // The source is lower-cased before its variables are replaced with the host's folders.
  std::string path = elc_substitute_path(
      *h, ELC_SUBST_WINDIR | ELC_SUBST_SYSTEMROOT | ELC_SUBST_SYSTEMDRIVE | ELC_SUBST_PROGRAMFILES |
              ELC_SUBST_COMMONFILES,
      lower(source));
  std::replace(path.begin(), path.end(), '/', '\\');
  // A module of another machine (a UNC path, a device path) is never
  // fetched: only the host's own drives are reached.
  if (path.rfind("\\\\", 0) == 0) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00000", "Refusing module path of another machine [%s], host [%s]",
             path.c_str(), h->host_name.c_str());
    return kBadPathName;
  }
  // A bare file name is taken from the host's system32 folder.
  if (path.find(':') == std::string::npos && path.find('\\') == std::string::npos)
    path = h->props.system_root + "\\system32\\" + path;
  // Split into drive, directory and name.
  char drive = 0;
  std::string rest = path;
  const size_t colon = path.find(':');
  if (colon != std::string::npos) {
    // A colon is allowed only as a drive letter at index 1: "c:\x" passes and "ab:x" is refused.
    if (colon != 1 || !std::isalpha(static_cast<unsigned char>(path[0]))) return kBadPathName;
    drive = path[0];
    rest = path.substr(2);
  } else if (!h->props.system_drive.empty()) {
    drive = h->props.system_drive[0];
  } else {
    drive = 'c';
  }
  // A second colon in the rest is refused as well.
  if (rest.find(':') != std::string::npos) return kBadPathName;
  while (!rest.empty() && rest[0] == '\\') rest.erase(0, 1);
  const std::string name = file_part(rest);
  // dir keeps its trailing backslash: "windows\system32\foo.dll" splits into "windows\system32\"
  // and "foo.dll".
  const std::string dir = rest.substr(0, rest.size() - name.size());
  cvc_logm(func, CVC_LOG_DEBUG, "ELC00446", "subst_path: %s", path.c_str());
  if (name.empty()) {
    cvc_logm(func, CVC_LOG_WARNING, "ELC00447", "Filename is blank, %s", path.c_str());
    return -2;
  }
  const std::string safe_name = elc_safe_component(name);
  // The remote path runs through the host's drive share, "<drive>$", keeping the original
  // directory and name, while the local name is encoded.
  const std::string remote = elc_unc_prefix(*h) + "\\" + std::string(1, drive) + "$\\" + dir + name;
  int rc = load_file(*h, elc_safe_key(key), safe_name, remote, join(folder, safe_name));
  // A link that leads out of the host's root is refused by the share: the
  // host simply has no such module (and its other modules still serve).
  if (rc == -static_cast<int>(PLAT_ERROR_SYMLINK_CLASS_DISABLED)) rc = kBadPathName;
  if (rc != 0) {
    const uint32_t code = static_cast<uint32_t>(-rc);
    cvc_logm(func, CVC_LOG_WARNING, "ELC00448",
             "Unable to download file [%s], host [%s], err_code %d, err_msg %s", remote.c_str(),
             h->host_name.c_str(), rc, err_text(code).c_str());
  }
  // The timestamp is set even after a failed download.
  if (elc_set_download_timestamp(folder) != 0)
    cvc_logm(func, CVC_LOG_ERROR, "ELC00449", "Unable to modify to_path last access timestamp [%s]",
             folder.c_str());
  // The language file is fetched from the en-US subfolder beside the module. Its failure is only
  // logged.
  if (language) {
    const std::string mui_name = name + ".mui";
    const std::string mui = elc_unc_prefix(*h) + "\\" + std::string(1, drive) + "$\\" + dir + "en-US\\" + mui_name;
    const std::string safe_mui = elc_safe_component(mui_name);
    const int mrc = load_file(*h, elc_safe_key(key), safe_mui, mui, join(folder, safe_mui));
    if (mrc != 0)
      cvc_logm(func, CVC_LOG_WARNING, "ELC00450",
               "Unable to download MUI file [%s], host [%s], err_code %d, err_msg %s", mui.c_str(),
               h->host_name.c_str(), mrc, err_text(static_cast<uint32_t>(-mrc)).c_str());
  }
  // Only the main file's result is returned.
  return rc;
}
