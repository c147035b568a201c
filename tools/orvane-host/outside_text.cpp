/*
 * Makes outside text fit to print by copying harmless bytes and replacing the others with hex
 * escapes. escapedArgument keeps UTF-8 readable and escapes just the controls, while escapedBytes
 * brings everything down to printable ASCII; both write their hex through appendHex.
 */
#include "outside_text.h"

#include <cstdio>
#include <cstring>

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

} // namespace

std::string escapedArgument(const char* text) {
    return escapedArgument(text, std::strlen(text));
}

std::string escapedArgument(const char* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        auto next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            appendHex(out, "\\x%02x", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F, the C1 controls: CSI (U+009B) alone starts a sequence.
            appendHex(out, "\\u%04x", next);
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

std::string escapedBytes(const char* text) {
    std::string out;
    for (const char* at = text; *at != '\0'; ++at) {
        auto byte = static_cast<unsigned char>(*at);
        // Doubling the backslash keeps a literal \x41 (shown \\x41) distinct from an escaped byte.
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
        } else {
            appendHex(out, "\\x%02x", byte);
        }
    }
    return out;
}

std::size_t characterCount(const char* text) {
    std::size_t count = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        // Continuation bytes look like 10xxxxxx: C3 A9 counts once.
        count += (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
    }
    return count;
}
