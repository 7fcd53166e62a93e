// The exit statuses of every command, in one place.
#pragma once

enum exit_status : int {
  kExitOk = 0,           // done (also list's bad-record warning, nothing to rebuild)
  kExitUsage = 1,        // usage text, configuration, or a command's own argument error
  kExitFailed = 2,       // a failure after the work began: -init, write, a file -rebuild cannot create or put in place
  kExitUnrecovered = 3,  // no verified file, no readable index, or what was lost cannot be recovered
  // A signal asked the run to stop and it has cleaned up; the program then
  // ends by that signal (io/interrupt.h), so a shell never sees this value.
  kExitInterrupted = 130,
};
