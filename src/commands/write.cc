#include "commands/commands.h"

int cmd_write(const volume_config&, command_args) { return not_built_yet("write"); }
