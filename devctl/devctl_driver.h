// The scenario driver: answers each agent's packets as the scenario says.
//
// Each program is known by its instance id (from the packet, else from the
// URL path /service/product/mode/INSTANCE). A check-in starts a
// conversation, made of these steps in order:
//   1. "cvc_register" with the scenario's host uuid, when the agent checked
//      in with "cvc_unregistered";
//   2. each configuration of the agent ("cvc_config", "master_config",
//      "ffc_config", "elc_config") whose version differs from the one the check-in
//      reports (all of them after a registration);
//   3. a collection round: "ffc_collect" or "elc_collect" for each stream,
//      with the stream state stored from the previous answer, repeated
//      while the agent says the stream has more, up to max_batches per
//      stream; or "elc_collect_list" with all streams and their states in
//      one request, repeated while an answer brings records, leaves a
//      stream with more or stops before the last stream, up to max_batches;
//   4. "cvc_idle" with the collection interval (or the idle timeout).
// A response moves the conversation on; the next check-in starts a new
// one. Collected records are appended to the JSON lines file before their
// new stream state is stored, so a record is never lost (at worst sent
// twice). Health updates and the agent's log records of every packet are
// stored. A packet that does not decode gets HTTP 400 and is recorded as an
// event; the server goes on serving.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devctl_controller.h"
#include "devctl_records.h"
#include "devctl_scenario.h"
#include "devctl_store.h"

namespace devctl {

enum class output_kind {
  packet,  // one line per packet received (describe())
  record,  // one line per collected record
  log,     // the agent's own log records
  health,  // health updates
  event,   // what the controller noticed (registrations, configurations, errors)
};

// Receives the driver's printable lines (called from connection threads).
using output_fn = std::function<void(output_kind, const std::string &line)>;

class driver {
 public:
  // The scenario, store and records file must outlive the driver.
  driver(const scenario &s, store &db, record_file &records, output_fn out = {});
  ~driver();
  driver(const driver &) = delete;
  driver &operator=(const driver &) = delete;

  // The answer to one request. Thread-safe.
  answer handle(const received &r);

  // A handler for controller::set_handler: provisioning requests go to the
  // provisioning service when the scenario has one, everything else to
  // handle().
  handler_fn handler();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace devctl
