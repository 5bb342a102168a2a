// Text helpers shared by the agent's modules and the hang diagnosis: joining, trimming white
// space, and UTF-8 checks and repair for what arrives on the collection socket or from the
// debug server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);
// The one UTF-8 check: bytes from the start that are valid UTF-8 (no overlong forms, surrogates
// or code points past U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Every byte that begins no valid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// What came from outside (a peer, a server), made safe to log: control characters, newlines
// and ESC escaped, invalid UTF-8 replaced, cut to about `limit` bytes with its whole length said.
std::string loggable(std::string_view outside, std::size_t limit = 200);
