#include "commands/commands.h"

int cmd_rebuild(const volume_config&, command_args) { return not_built_yet("-rebuild"); }
