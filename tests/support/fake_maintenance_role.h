// Maintenance for session tests: a fixed LAN address and a record of the workers asked for.
#pragma once

#include <string>
#include <vector>

#include "main/maintenance_role.h"

namespace mero::test {

class FakeMaintenanceRole final : public MaintenanceRole {
 public:
  std::string lan = "10.1.2.3";

  std::vector<std::string> calls;
  SessionFlags update_flags;  // those of the last update or install

  std::string lan_address() override { return lan; }
  void start_diagnostics(const ServerWriterRef&) override { calls.push_back("diag"); }
  void netscan(const Command::Netscan& command, const ServerWriterRef&) override {
    calls.push_back("netscan " + command.range.value_or("-"));
  }
  void update(const Command::Update& command, const SessionFlags& flags, const ServerWriterRef&) override {
    calls.push_back("update " + command.url.value_or("-"));
    update_flags = flags;
  }
  void install(const Command::Install& command, const SessionFlags& flags, const ServerWriterRef&) override {
    calls.push_back("install " + command.package);
    update_flags = flags;
  }
};

}  // namespace mero::test
