#include "cli/config.h"

int load_config(volume_config&, const char*) { return -1; }
