// Looking after the PC: its LAN address, the diagnostics report, the network sweep and updates.
#pragma once

#include <string>

#include "main/session_flags.h"
#include "protocol/command.h"
#include "protocol/server_writer.h"

namespace mero {

class MaintenanceRole {
 public:
  virtual ~MaintenanceRole() = default;

  // Read at every connection for the hello.
  virtual std::string lan_address() = 0;

  // Workers of their own; each returns at once (refusals are sent before it returns).
  virtual void start_diagnostics(const ServerWriterRef& writer) = 0;
  virtual void netscan(const Command::Netscan& command, const ServerWriterRef& writer) = 0;
  virtual void update(const Command::Update& command, const SessionFlags& flags,
                      const ServerWriterRef& writer) = 0;
  virtual void install(const Command::Install& command, const SessionFlags& flags,
                       const ServerWriterRef& writer) = 0;
};

}  // namespace mero
