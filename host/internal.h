// Inside the client library, a header a concern:
//   basics.h   descriptors, digests, the programs and their tokens, the
//              Errors it makes, the numbers the programs print
//   content.h  the host's descriptors a run reads from or writes to
//   engine.h   a run: its child, input, output and clock
//   task.h     the operation behind a Task
//   outcome.h  what a run's end means
//   staged.h   a staged run's handshake and the host's decision on it
#pragma once

#include "basics.h"
#include "content.h"
#include "engine.h"
#include "task.h"
#include "outcome.h"
#include "staged.h"
