/*
 * Hands control to program_entry and does nothing else itself.
 */
#include "lib/start.h"

int main() { zephyn::program_entry(); }
