// Application code includes the platform's public headers and its own.
#include "shell/router.h"
#include "trellis/app.h"
#include "zephyn/manifest.h"
