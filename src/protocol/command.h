// The server's command set: one JSON object per incoming frame, tagged by its member "cmd".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mero_usb/manager/usb_records.h"

namespace mero {

struct Command {
  struct Ping {};
  struct Start {
    std::optional<uint32_t> width;
    std::optional<uint32_t> bitrate;
    std::optional<std::string> codec;
  };
  struct Stop {};
  struct Keyframe {};
  struct Tap {
    int32_t x = 0;
    int32_t y = 0;
    std::optional<std::string> button;
  };
  struct Swipe {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  };
  struct Type {
    std::string text;
  };
  struct Key {
    std::string name;
  };
  struct Scroll {
    int32_t amount = 0;
  };
  struct Diag {
    std::optional<std::string> app;
  };
  struct Shot {
    std::optional<uint32_t> width;
  };
  struct Install {
    std::string url, sha256, package;
  };
  struct Update {
    std::optional<std::string> url;
    std::optional<std::string> sha256;
  };
  struct Netscan {
    std::optional<std::string> range;
    std::optional<std::vector<uint16_t>> ports;
  };
  struct UsbList {};
  struct UsbBind {
    usb::UsbBindParams params;
  };
  struct UsbUnbind {
    std::string bridge_id;
  };
  struct Unknown {};

  using Variant = std::variant<Unknown, Ping, Start, Stop, Keyframe, Tap, Swipe, Type, Key, Scroll, Diag,
                               Shot, Install, Update, Netscan, UsbList, UsbBind, UsbUnbind>;
  Variant value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T& as() const { return std::get<T>(value); }
};

// Parses one incoming payload. Never fails: a payload that is not a valid command is logged
// (warn, "Unknown or malformed command: {}") and becomes Command::Unknown.
Command parse_command(std::span<const uint8_t> payload);

// The same without logging: the command, or the reader's description of what is wrong (ending
// with the line and column), for callers and tests that need the text.
Result<Command> parse_command_strict(std::span<const uint8_t> payload);

}  // namespace mero
