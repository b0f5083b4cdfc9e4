#pragma once

namespace balcor {

/// Named points of the fiscal flows where a test can kill the program, to prove what a crash or
/// a power cut at exactly that step leaves behind. The environment variable
/// BALCOR_TEST_CRASH_AT names the one point that kills (nothing else does); at it the process
/// ends at once, as SIGKILL would end it: no destructor, no flush, no exit handler.
void crashPoint(const char *name);

} // namespace balcor
