// Diagnostics and network sweep wiring.
#include "diagnostics/diag_report.h"
#include "logging/logger.h"
#include "main/agent_services_impl.h"
#include "netscan/probe.h"
#include "netscan/sweep_control.h"

namespace mero {

void RealAgentServices::start_diagnostics(const ServerWriterRef& writer) {
  jobs_.start("diagnostics", [writer](std::stop_token) {
    const std::string report = diagnostics::build_diag_report();
    (void)send_json_text(*writer, report);  // a dead connection just loses the report
  });
}

void RealAgentServices::netscan(const Command::Netscan& command, const ServerWriterRef& writer) {
  const netscan::MessageSink send = [writer](const std::string& message) { (void)send_json_text(*writer, message); };
  const netscan::SweepServices services{netscan::process_sweep_state(), system_clock(), netscan::platform_sweep_facts(),
                                        netscan::probe_tcp};
  (void)netscan::start_sweep(command, lan_address(), send, services, jobs_);
}

}  // namespace mero
