/*
 * Asks the shared limiter, or answers with empty text without one.
 */
#include "connection/StrangerLines.h"

std::optional<std::string> StrangerLines::due(StrangerLines* lines, Kind kind)
{
    if (!lines)
        return std::string();
    return lines->lines_.due(kind);
}
