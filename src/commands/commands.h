// One entry point per command. Each takes the loaded configuration and the
// command's own arguments (the words after the command word and any "-c"
// pair that follows it) and returns the exit status.
#pragma once

#include <span>

struct volume_config;

using command_args = std::span<char* const>;

int cmd_init(const volume_config& cfg, command_args args);
int cmd_write(const volume_config& cfg, command_args args);
int cmd_read(const volume_config& cfg, command_args args);
int cmd_list(const volume_config& cfg, command_args args);
int cmd_check(const volume_config& cfg, command_args args);
int cmd_rebuild(const volume_config& cfg, command_args args);
