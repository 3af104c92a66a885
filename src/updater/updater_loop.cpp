#include "updater/updater_loop.h"

namespace zephyn {

void start_updater_loop(trellis::App& app) { (void)app; }

}  // namespace zephyn
