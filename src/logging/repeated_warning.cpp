/*
 * Collapses identical consecutive messages into one written line plus periodic counts, all through
 * log::write at the object's level and target.
 */
#include "logging/repeated_warning.h"

namespace mero::log {

RepeatedWarning::RepeatedWarning(std::string_view target, Clock& clock, Level level, std::chrono::seconds interval)
    : target_(target), clock_(clock), level_(level), interval_(interval) {}

RepeatedWarning::~RepeatedWarning() { write_count(); }

void RepeatedWarning::record(std::string message) {
  const auto now = clock_.now();
  // A repeat is only counted; once interval has passed since the last line for it, the owed count
  // goes out and the interval restarts.
  if (message_ && *message_ == message) {
    ++repeats_;
    if (now - last_written_ >= interval_) write_count();
    return;
  }
  // A new message first writes the old one's owed count, then is written at once.
  write_count();
  write(level_, target_, message);
  message_ = std::move(message);
  repeats_ = 0;
  last_written_ = now;
}

void RepeatedWarning::settle() {
  write_count();
  message_.reset();
}

void RepeatedWarning::write_count() {
  if (!message_ || repeats_ == 0) return;
  const auto now = clock_.now();
  // The span is measured since the last line for this message; 119 repeats after a write at 0 s,
  // counted at 60 s, read "repeated 119 times in 60 s".
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(now - last_written_);
  write(level_, target_, repeat_count_text(*message_, repeats_, span));
  repeats_ = 0;
  last_written_ = now;
}

std::string repeat_count_text(std::string_view message, uint64_t repeats, std::chrono::seconds span) {
  return fmt::format("{} (repeated {} {} in {} s)", message, repeats, repeats == 1 ? "time" : "times", span.count());
}

}  // namespace mero::log
