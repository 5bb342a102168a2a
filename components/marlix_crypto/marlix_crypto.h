// The key-password library. A workspace folder holds a random 256-bit key file and the
// password sealed under it with AES-256-GCM; GetChar unseals it.
#pragma once

#include <string>

extern "C" {
// Leaves the zero-terminated password at the start of `buffer`; 0 on success, non-zero when
// the workspace is missing, damaged or the password doesn't fit with its terminating zero.
int GetChar(const char* work_path, char* buffer, int length);
}

// Seals `password` into the workspace `dir` (created 0700, files 0600). Throws on failure.
void seal_password(const std::string& dir, const std::string& password);
