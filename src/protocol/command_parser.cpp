#include <string_view>

#include "logging/logger.h"
#include "protocol/command.h"
#include "protocol/strict_json.h"
#include "util/json_fields.h"

namespace mero {
namespace {

constexpr const char* ACCEPTED_TAGS =
    "`ping`, `start`, `stop`, `keyframe`, `tap`, `swipe`, `drag`, `type`, `key`, `scroll`, `diag`, "
    "`shot`, `install`, `update`, `netscan`, `usb_list`, `usb_bind`, `usb_unbind`, `unknown`";

// Members the command does not know are ignored even when given twice; its own fields (and "cmd")
// given twice make it malformed.
Result<Command> command_from_object(const Json& object, const RepeatedMembers& repeated) {
  JsonFieldReader r(object, &repeated);
  const Json* cmd = r.find("cmd");
  if (r.failed()) return fail(r.error());
  if (cmd == nullptr) return fail("missing field `cmd`");
  if (!cmd->is_string()) return fail("invalid type for field `cmd`, expected a string");
  const std::string tag = cmd->get<std::string>();

  Command c;
  if (tag == "ping") {
    c.value = Command::Ping{};
  } else if (tag == "start") {
    Command::Start s;
    s.width = r.optional_int<uint32_t>("width");
    s.bitrate = r.optional_int<uint32_t>("bitrate");
    s.codec = r.optional_string("codec");
    c.value = std::move(s);
  } else if (tag == "stop") {
    c.value = Command::Stop{};
  } else if (tag == "keyframe") {
    c.value = Command::Keyframe{};
  } else if (tag == "tap") {
    Command::Tap t;
    t.x = r.required_int<int32_t>("x");
    t.y = r.required_int<int32_t>("y");
    t.button = r.optional_string("button");
    c.value = std::move(t);
  } else if (tag == "swipe" || tag == "drag") {
    Command::Swipe s;
    s.x1 = r.required_int<int32_t>("x1");
    s.y1 = r.required_int<int32_t>("y1");
    s.x2 = r.required_int<int32_t>("x2");
    s.y2 = r.required_int<int32_t>("y2");
    c.value = s;
  } else if (tag == "type") {
    c.value = Command::Type{r.required_string("text")};
  } else if (tag == "key") {
    c.value = Command::Key{r.required_string("name")};
  } else if (tag == "scroll") {
    c.value = Command::Scroll{r.required_int<int32_t>("amount")};
  } else if (tag == "diag") {
    c.value = Command::Diag{r.optional_string("app")};
  } else if (tag == "shot") {
    c.value = Command::Shot{r.optional_int<uint32_t>("width")};
  } else if (tag == "install") {
    Command::Install i;
    // Absent reads as the empty text; these fields are not optional, so null is refused.
    i.url = r.string_or_empty("url");
    i.sha256 = r.string_or_empty("sha256");
    i.package = r.string_or_empty("package");
    c.value = std::move(i);
  } else if (tag == "update") {
    Command::Update u;
    u.url = r.optional_string("url");
    u.sha256 = r.optional_string("sha256");
    c.value = std::move(u);
  } else if (tag == "netscan") {
    Command::Netscan n;
    n.range = r.optional_string("range");
    n.ports = r.optional_int_array<uint16_t>("ports");
    c.value = std::move(n);
  } else if (tag == "usb_list") {
    c.value = Command::UsbList{};
  } else if (tag == "usb_bind") {
    auto params = usb::parse_usb_bind_params(object, &repeated);
    if (!params) return fail(params.error());
    c.value = Command::UsbBind{std::move(params).value()};
  } else if (tag == "usb_unbind") {
    c.value = Command::UsbUnbind{r.required_string("bridgeId")};
  } else if (tag == "unknown") {
    c.value = Command::Unknown{};
  } else {
    return fail("unknown variant `" + tag + "`, expected one of " + ACCEPTED_TAGS);
  }
  if (r.failed()) return fail(r.error());
  return c;
}

}  // namespace

Result<Command> parse_command_strict(std::span<const uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  RepeatedMembers repeated;
  auto json = parse_strict_json(text, &repeated);
  if (!json) return fail(json.error());
  if (!json->is_object()) {
    return fail(std::string("invalid type: ") + json->type_name() + ", expected a command object" +
                json_position(text, text.size()));
  }
  auto command = command_from_object(*json, repeated);
  if (!command) {
    // Field problems are found once the whole object has been read: report its end.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                       text[end - 1] == '\r')) {
      --end;
    }
    return fail(command.error() + json_position(text, end));
  }
  return command;
}

Command parse_command(std::span<const uint8_t> payload) {
  auto command = parse_command_strict(payload);
  if (command) return std::move(command).value();
  MERO_LOG_WARN(log::targets::PROTOCOL, "Unknown or malformed command: {}", command.error());
  return Command{};
}

}  // namespace mero
