// Platform code must not see the application: this must not compile.
#include "shell/router.h"
