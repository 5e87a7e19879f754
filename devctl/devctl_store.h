// What cv-devctl keeps between runs, in one SQLite file:
//
//   stream_state  (agent, source, stream) -> the opaque state last returned
//                 by the agent, with its file name and offset when it is a
//                 flat-file state, and when it was stored
//   health_update one row per "cvc_health_update" received; its items in
//   health_item   (update_id, type, details)
//   agent_log     the agent's own log records ("cvc_logs")
//   event         what the controller itself noticed: registrations,
//                 configurations accepted or refused, collection errors,
//                 packets that did not decode
//
// Inspect it with the sqlite3 shell, e.g.
//   sqlite3 devctl.db 'select agent, source, stream, file, offset from stream_state'
// Thread-safe: one connection behind a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvc_health.piqi.pb.h"
#include "devctl_packet.h"

struct sqlite3;

namespace devctl {

struct state_row {
  std::string agent, source, stream;
  std::string state;  // bytes as received
  std::optional<std::string> file;
  std::optional<std::uint64_t> offset;
  std::string updated;
};

struct health_row {
  std::int64_t id = 0;
  std::string agent, received;
  int status = 0;
  std::uint64_t agent_time = 0;
  std::vector<std::pair<int, std::string>> items;  // (type, details)
};

struct log_row {
  std::string agent, received;
  std::uint32_t time = 0;
  std::string text;
};

struct event_row {
  std::string agent, received, level, text;
};

class store {
 public:
  store() = default;
  ~store();
  store(const store &) = delete;
  store &operator=(const store &) = delete;

  // Opens (creating when missing) the database and its tables. The file
  // is made readable by its owner only.
  bool open(const std::string &path, std::string *error);
  void close();
  const std::string &path() const { return path_; }

  // 1 found, 0 none stored, -1 error.
  int get_state(std::string_view agent, std::string_view source, std::string_view stream,
                std::string &state, std::string *error);
  bool put_state(std::string_view agent, std::string_view source, std::string_view stream,
                 std::string_view state, std::chrono::system_clock::time_point when,
                 std::string *error);

  bool add_health(std::string_view agent, std::chrono::system_clock::time_point received,
                  const cvc_health::status_update &u, std::string *error);
  bool add_logs(std::string_view agent, std::chrono::system_clock::time_point received,
                const std::vector<log_record> &logs, std::string *error);
  // level: "info", "warning" or "error".
  bool add_event(std::string_view agent, std::chrono::system_clock::time_point received,
                 std::string_view level, std::string_view text, std::string *error);

  // Reading back (inspection, tests).
  std::vector<state_row> states();
  std::vector<health_row> health();
  std::vector<log_row> logs();
  std::vector<event_row> events();

 private:
  bool exec(const char *sql, std::string *error);
  std::string errmsg() const;

  std::mutex mu_;
  sqlite3 *db_ = nullptr;
  std::string path_;
};

}  // namespace devctl
