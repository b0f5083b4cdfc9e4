#include "platform/console.h"

namespace balcor::platform {

void connectStandardStreams() { }

} // namespace balcor::platform
