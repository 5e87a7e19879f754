// The registry of an emulated Windows machine: its HKEY_LOCAL_MACHINE hive.
//
// Windows-shaped, 8-bit flavour: key names, value names and string data are
// UTF-8 bytes; sizes are in bytes. Every function returns a Windows error
// code (0 on success, see PLAT_REG_ERROR_*), never throws and never logs
// (values may hold secrets such as the API key).
//
// Storage: one SQLite database per machine root, <root>/registry.db for the
// local machine (plat_machine_root()) and <hosts>/<address>/registry.db for
// a remote host, where <hosts> is $CVSYS_HOSTS or <root>/hosts and the
// host's folder is found as plat_root.h describes (the folder that paths to
// \\<host>\ reach, whatever the case of the name). The database
// and the root folder (when this layer creates it) are owner-only (0600 /
// 0700). Several processes may use one store at once; every change is one
// transaction.
//
// Names: key and value names compare case-insensitively (ASCII folding) and
// keep the case they were first created with. Key paths are separated by
// "\"; one leading "\" is ignored; an empty component (including a trailing
// "\") is invalid (87). A null or empty subkey means the key itself. The
// unnamed (default) value is the name "" or null. A key name component holds
// at most 255 bytes, a value name at most 16383.
//
// Handles: a handle is valid from the call that returns it until
// plat_reg_close_key; a closed or unknown handle gives 6. A handle whose key
// was deleted (by anyone) gives 1018 for every use but closing. Handles are
// for one process: in a child made by fork() the parent's handles give 6
// (they may still be closed) and the child opens its own. Calls may come
// from several threads.
#pragma once

#include <cstdint>

typedef struct plat_hkey_s *plat_hkey;

// The local machine's hive. Needs no opening; closing it is a no-op.
#define PLAT_HKEY_LOCAL_MACHINE ((plat_hkey)(uintptr_t)0x80000002u)

// Windows error codes returned by the registry functions.
enum : long {
  PLAT_REG_OK = 0,
  PLAT_REG_ERROR_FILE_NOT_FOUND = 2,    // missing key, value or .reg file
  PLAT_REG_ERROR_ACCESS_DENIED = 5,     // handle lacks the right, read-only
                                        // store, key with subkeys deleted
  PLAT_REG_ERROR_INVALID_HANDLE = 6,
  PLAT_REG_ERROR_INVALID_DATA = 13,     // .reg file does not parse
  PLAT_REG_ERROR_WRITE_FAULT = 29,      // .reg file could not be written
  PLAT_REG_ERROR_READ_FAULT = 30,       // .reg file could not be read
  PLAT_REG_ERROR_BAD_NETPATH = 53,      // remote host has no machine root
  PLAT_REG_ERROR_INVALID_PARAMETER = 87,
  PLAT_REG_ERROR_BUSY = 170,            // store stayed locked too long
  PLAT_REG_ERROR_MORE_DATA = 234,       // buffer too small, size reported
  PLAT_REG_ERROR_NO_MORE_ITEMS = 259,   // enumeration index past the end
  PLAT_REG_ERROR_BADDB = 1009,          // store file is not a registry
  PLAT_REG_ERROR_BADKEY = 1010,         // store failed during the operation
  PLAT_REG_ERROR_KEY_DELETED = 1018,
};

// Access rights of a key handle. Only the four key rights below are checked;
// the WOW64 view flags (0x100, 0x200) are accepted and ignored; generic
// rights map to KEY_READ / KEY_WRITE / KEY_ALL_ACCESS.
inline constexpr uint32_t PLAT_KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t PLAT_KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t PLAT_KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t PLAT_KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t PLAT_KEY_READ = 0x20019;
inline constexpr uint32_t PLAT_KEY_WRITE = 0x20006;
inline constexpr uint32_t PLAT_KEY_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t PLAT_KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t PLAT_KEY_WOW64_32KEY = 0x0200;

// Value types (any other number is stored and returned as given).
inline constexpr uint32_t PLAT_REG_NONE = 0;
inline constexpr uint32_t PLAT_REG_SZ = 1;
inline constexpr uint32_t PLAT_REG_EXPAND_SZ = 2;
inline constexpr uint32_t PLAT_REG_BINARY = 3;
inline constexpr uint32_t PLAT_REG_DWORD = 4;
inline constexpr uint32_t PLAT_REG_MULTI_SZ = 7;
inline constexpr uint32_t PLAT_REG_QWORD = 11;

// Dispositions of plat_reg_create_key.
inline constexpr uint32_t PLAT_REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t PLAT_REG_OPENED_EXISTING_KEY = 2;

// Opens parent\subkey with the given rights. 2 when a level is missing; 5
// when write rights are asked of a store that cannot be written.
long plat_reg_open_key(plat_hkey parent, const char *subkey, uint32_t access,
                       plat_hkey *out);

// Opens parent\subkey, creating every missing level (parent needs
// KEY_CREATE_SUB_KEY for that). disposition (may be null) tells whether the
// last level was created.
long plat_reg_create_key(plat_hkey parent, const char *subkey, uint32_t access,
                         plat_hkey *out, uint32_t *disposition);

long plat_reg_close_key(plat_hkey key);

// Reads a value (KEY_QUERY_VALUE). type may be null. data null: *size gets
// the size needed. *size too small: 234 with *size set to the size needed.
// The bytes come back exactly as stored: a string value carries its
// terminating NUL when it was stored with one (as the setters below do when
// given strlen + 1).
long plat_reg_query_value(plat_hkey key, const char *name, uint32_t *type,
                          void *data, uint32_t *size);

// Creates or replaces a value (KEY_SET_VALUE). The stored bytes are exactly
// data[0..size); a replaced value keeps its position and name case.
long plat_reg_set_value(plat_hkey key, const char *name, uint32_t type,
                        const void *data, uint32_t size);

long plat_reg_delete_value(plat_hkey key, const char *name);

// Deletes parent\subkey with its values; 5 when it has subkeys, 2 when
// missing, 87 for a null or empty subkey. The parent handle needs a write
// right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY or DELETE 0x10000), else 5.
long plat_reg_delete_key(plat_hkey parent, const char *subkey);

// Deletes parent\subkey and everything below it (same rights). With a null
// or empty subkey, deletes the values and subkeys of parent but keeps
// parent; the hive's root is only ever emptied this way.
long plat_reg_delete_tree(plat_hkey parent, const char *subkey);

// The name of subkey number index (KEY_ENUMERATE_SUB_KEYS), in name order
// (case-insensitive). *name_size: in, the buffer size; out, the length
// without the terminator; on 234, the size needed with the terminator.
// 259 when index is past the last subkey.
long plat_reg_enum_key(plat_hkey key, uint32_t index, char *name,
                       uint32_t *name_size);

// Value number index (KEY_QUERY_VALUE), in creation order. name and
// name_size as for plat_reg_enum_key; type, data and data_size as for
// plat_reg_query_value (each may be null). 234 when either buffer is small.
long plat_reg_enum_value(plat_hkey key, uint32_t index, char *name,
                         uint32_t *name_size, uint32_t *type, void *data,
                         uint32_t *data_size);

// Counts and longest lengths (names without terminator, data in bytes)
// of a key (KEY_QUERY_VALUE). Every output may be null.
long plat_reg_query_info_key(plat_hkey key, uint32_t *subkeys,
                             uint32_t *max_subkey_len, uint32_t *values,
                             uint32_t *max_value_name_len,
                             uint32_t *max_value_len);

// Opens HKEY_LOCAL_MACHINE (the only hive; anything else gives 6) of a
// machine: null or "" is the local machine; otherwise a numeric address,
// optionally after "\\" ("\\127.0.0.2", "::1", or the literal form
// "fe80--1.ipv6-literal.net"). 53 when the host has no machine root. A
// remote host admits the calling thread's impersonated credentials as its
// IPC$ share does (plat_security.h): 5 without credentials on a host that
// keeps accounts, 1326 for credentials its accounts refuse; 53 also when the
// host's remote registry service is stopped (plat_hostnet.h). The handle has
// all rights and must be closed.
long plat_reg_connect_registry(const char *machine, plat_hkey hive,
                               plat_hkey *out);

// Opens HKEY_LOCAL_MACHINE of a machine (named as above) as the machine's
// own administrator: no credentials are presented or checked. For the
// layer's own stores (accounts) and for tools that administer machine
// roots; the agent reaches remote hosts with plat_reg_connect_registry.
long plat_reg_open_machine_hive(const char *machine, plat_hkey *out);

// .reg text files. Reading accepts the "REGEDIT4" and "Windows Registry
// Editor Version 5.00" headers, UTF-16LE with BOM, UTF-8 (with or without
// BOM); sections [HKEY_LOCAL_MACHINE\...] or [HKLM\...], [-...] to delete
// a tree; "name"="text", @= for the default value, dword:, hex:, hex(N):,
// "name"=- to delete; "\" at the end of a hex line continues it; lines
// starting with ';' are comments. In version 5 files the data of hex(1),
// hex(2) and hex(7) is UTF-16LE and is stored as UTF-8.
struct plat_reg_file_error {
  uint32_t line;      // 1-based line of the fault; 0 when not about a line
  char message[160];  // what is wrong (never quotes the line's content)
};

// Applies a .reg file to the hive root (PLAT_HKEY_LOCAL_MACHINE or a
// connected handle). The whole file is parsed first and applied as one
// transaction: on any error nothing changes. 13 for a syntax error or an
// unsupported hive, 2 for a missing file; err (may be null) tells where.
long plat_reg_import_file(const char *path, plat_hkey hive_root,
                          plat_reg_file_error *err);

// Writes key\subkey and everything below it to the file at path (created
// with mode 0600, else truncated; CRLF lines): version5 true gives UTF-16LE with BOM and the version 5
// header, false gives 8-bit text with "REGEDIT4". Sections are named from
// the hive root ("[HKEY_LOCAL_MACHINE\...]"). In version 5 files string
// data that is not valid UTF-8 is written with U+FFFD replacements.
long plat_reg_export(plat_hkey key, const char *subkey, const char *path,
                     bool version5);
