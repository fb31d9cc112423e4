#include "driver/command_line.h"

#include "support/environment.h"

namespace tarnwick {

int mount_main(int, char**) {
  clean_environment();
  return 0;
}

}  // namespace tarnwick
