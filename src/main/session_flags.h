// The flags of one server session, made new for every connection so that workers of an old
// connection never see the flags of a new one. (Whether an update runs is the process's own
// business, not a connection's: see update_command.h.) Beside them, the threads that belong to
// the session (its stream worker, its USB list watcher): the session loop stops them and waits
// for them when the connection ends.
#pragma once

#include <atomic>
#include <memory>

#include "util/thread_set.h"

namespace mero {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

struct SessionFlags {
  SharedFlag stream_running = make_flag(false);
  SharedFlag keyframe_requested = make_flag(false);
  SharedFlag session_alive = make_flag(true);
  SharedFlag usb_list_requested = make_flag(false);
  std::shared_ptr<ThreadSet> threads = std::make_shared<ThreadSet>();
};

}  // namespace mero
