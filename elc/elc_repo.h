// The repository of message files copied from remote hosts (remote mode),
// under the base directory:
//
//   repo\<host>\<key>\<file>                a host's copy, or a symbolic link
//                                            to a shared version; the key
//                                            folder's last-write time is its
//                                            download timestamp
//   repo\[shared-<OS name>]\<key>\<version>\<file>
//                                            one version of a file shared by
//                                            the hosts of that OS name
//                                            (version: local yyyyMMddHHmmss of
//                                            the file's time, "_", its size)
//   repo\[shared-<OS name>]\<key>\<file>     the newest shared version
//   repo\delete_me                           where files that cannot be
//                                            deleted are moved; emptied at start
//
// Every part that comes from outside (the host address, the OS name, the
// lookup key built from source names, the file name) is made file-name
// safe before it becomes a path component, so none can leave its folder.
// A host's copy is linked to a shared version only when both have the same
// SHA-256 digest, not merely the same size and time.
#pragma once

#include <cstdint>
#include <string>

struct host_entry;

// Suffix of a copy being made (never a module of the repository).
#define ELC_REPO_PART_SUFFIX ".part"

// Creates the repository in remote mode (nothing in agent mode): 0 or the
// negated error.
int elc_repo_init();
// The repository root ("" before elc_repo_init in remote mode).
const std::string &elc_repo_root();

// A path component that cannot name anything but a child of its folder:
// control characters and < > : " / \ | ? * become "%" and their decimal
// code (a safe text stays as it is), a component of dots only or ending in a dot or space, and
// the Windows device names (CON, NUL, COM1 ...) get their last character
// encoded the same way; empty becomes "%0". Cut at 255 bytes.
std::string elc_safe_component(const std::string &s);
// A lookup key (components separated by backslashes): each component safe,
// empty ones dropped.
std::string elc_safe_key(const std::string &key);

// repo\<host>\<key>: the host's folder of a lookup.
std::string elc_repo_key_folder(const host_entry &h, const std::string &key);
// repo\[shared-<OS name>] ("" when the host's OS name is unknown).
std::string elc_repo_share_folder(const host_entry &h);
// The version name of a file of that size and last-write time.
std::string elc_repo_version_name(uint64_t size, uint64_t last_write);

// Size and last-write time of a file or folder (links followed): true on
// success, else the error in *error (may be null).
bool elc_file_identity(const std::string &path, uint64_t *size, uint64_t *last_write,
                       uint32_t *error = nullptr);

// The SHA-256 digest (32 bytes) of a file read with the thread's
// credentials: false when it cannot be read.
bool elc_file_digest(const std::string &path, std::string *digest);

// The download timestamp of a key folder: set to now (creating the
// folder); read (false when the folder does not exist).
int elc_set_download_timestamp(const std::string &folder);
bool elc_get_download_timestamp(const std::string &folder, uint64_t *file_time);

// Fetches one file of the host (a path with the host's directory tokens,
// or a bare name in its system32 folder) into repo\<host>\<key>, with its
// en-US language file when language is set: 0 or a negative code (missing
// files give the non-fatal -2/-3). UNC paths (a third host) are refused
// with -161.
int elc_repo_download_file(host_entry *h, const std::string &source, const std::string &key,
                           bool language);
