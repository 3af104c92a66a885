#include "shell/start.h"

int main() { zephyn::program_entry(); }
