// PrintableText: text from a flow (its name, label or description), made safe for a caption or a
// log line. Header-only, so the flow lister shows names by the same rule as the viewer.
#pragma once

#include <string>

namespace feeds {

// Every control character (below 0x20, and 0x7F) becomes '?', so a name can neither break a line
// nor drive a terminal.
inline std::string printableText(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

} // namespace feeds
