// Stack guard: execution recurses once per nested procedure, and programs may nest arbitrarily
// deep. Rather than a fixed depth limit, which would be too small for some threads and too large
// for others (pool workers and Python threads may have small stacks), each thread learns its own
// stack bounds once and refuses to go deeper when less than a safety reserve is left.
#pragma once

namespace calvora {

// True when the calling thread is too close to the end of its stack to execute another step.
bool stack_exhausted() noexcept;

}  // namespace calvora
