#include "commands/commands.h"

int cmd_init(const volume_config&, command_args) { return not_built_yet("-init"); }
