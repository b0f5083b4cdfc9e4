#include "platform/console.h"

namespace balcor::platform {

void connectStandardStreams() { }

bool writeText(std::FILE *stream, std::string_view utf8)
{
    return writeBytes(stream, utf8);
}

bool writeBytes(std::FILE *stream, std::string_view bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size()
            && std::fflush(stream) == 0;
}

} // namespace balcor::platform
