#include "commands/commands.h"

int cmd_read(const volume_config&, command_args) { return not_built_yet("read"); }
int cmd_check(const volume_config&, command_args) { return not_built_yet("check"); }
