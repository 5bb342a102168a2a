// marlix-seal DIR: seals the password read from standard input (one line) into the
// workspace DIR. Never prints the password.
#include "marlix_crypto.h"

#include <openssl/crypto.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: marlix-seal WORKSPACE_DIR  (password on standard input)\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  int status = 0;
  if (password.empty()) {
    std::cerr << "marlix-seal: no password on standard input\n";
    status = 1;
  } else {
    try {
      seal_password(argv[1], password);
    } catch (const std::exception& e) {
      std::cerr << "marlix-seal: " << e.what() << "\n";
      status = 1;
    }
  }
  OPENSSL_cleanse(password.data(), password.size());
  return status;
}
