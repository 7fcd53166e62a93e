#include "commands/commands.h"

int cmd_list(const volume_config&, command_args) { return not_built_yet("list"); }
