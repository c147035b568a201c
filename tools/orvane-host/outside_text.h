// Text that orvane-host prints but did not write itself: its arguments, a DLL's names and
// replies, an instrument's blocks. A control character in it would reach the terminal raw (an ESC
// sequence recolours the console, moves its cursor or retitles its window), so every one is shown
// as \xHH instead, wherever such text is printed.
#pragma once

#include <cstddef>
#include <string>

// UTF-8 `text` as it reads, but for its control characters (C0, DEL, and C1 U+0080 to U+009F),
// each as \xHH (a C1 character as \u00HH). For arguments and paths: backslashes are left alone.
std::string escapedArgument(const char* text);
std::string escapedArgument(const char* text, std::size_t length);

// A DLL's narrow text byte for byte: printable ASCII as it is but for '"' and '\', which become
// \" and \\, and every other byte as \xHH. From what is shown, every byte of the text can be told:
// for the texts shown in quotes (replies, descriptors).
std::string escapedBytes(const char* text);

// The characters of UTF-8 `text`, as a user counts them (a byte that does not begin a character
// is not counted).
std::size_t characterCount(const char* text);
