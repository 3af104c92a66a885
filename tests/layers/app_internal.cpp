// Application code must not see the platform's internals: this must not compile.
#include "core/internal.h"
