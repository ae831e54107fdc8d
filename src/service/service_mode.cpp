#include "service/service_mode.h"

#include <cstdio>

namespace mero {

int run_service_dispatcher() {
  std::fprintf(stderr, "service dispatcher failed: service mode is not available in this build\n");
  return 1;
}

}  // namespace mero
