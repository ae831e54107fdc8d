/*
 * Maps one text message from the hub to a HubRequest by parsing it strictly and visiting the
 * parsed command. Ping, start, stop and keyframe get their own kinds, unknown commands stay
 * Ignore, and every other command becomes a refusal.
 */
#include "local/hub_request.h"

#include <variant>

#include "local/command_text.h"
#include "protocol/command.h"
#include "stream/start_limits.h"
#include "util/overloaded.h"

namespace mero::local {

HubRequest read_hub_request(std::span<const uint8_t> text) {
  const auto parsed = parse_command_strict(text);
  // Text the strict parser rejects yields the default request, whose kind is Ignore.
  if (!parsed) return {};
  HubRequest request;
  std::visit(Overloaded{
                 [](const Command::Unknown&) {},
                 [&](const Command::Ping&) { request.kind = HubRequest::Kind::Ping; },
                 [&](const Command::Start& start) {
                   request.kind = HubRequest::Kind::Start;
                   request.settings = stream_settings_from(start);
                 },
                 [&](const Command::Stop&) { request.kind = HubRequest::Kind::Stop; },
                 [&](const Command::Keyframe&) { request.kind = HubRequest::Kind::Keyframe; },
                 [&](const auto&) {
                   request.kind = HubRequest::Kind::Refuse;
                   request.refused = command_text(*parsed);
                 },
             },
             parsed->value);
  return request;
}

}  // namespace mero::local
