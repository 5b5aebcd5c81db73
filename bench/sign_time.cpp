// Times the library's order signature (RSA-2048, PKCS#1 v1.5, SHA-1) with
// the user's key, so that the bench can take it off a signed round trip.
//
//   orvik-sign-time P12_FILE P12_PASSWORD TEXT_FILE
//
// Each line read on stdin holds a count N; the answer is one line of N
// signing times of the text in TEXT_FILE, in nanoseconds.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cert/cert.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: orvik-sign-time P12_FILE P12_PASSWORD TEXT_FILE\n";
    return 2;
  }
  auto pair = orvik::cert::load_certificate(argv[1], argv[2]);
  if (!pair) {
    std::cerr << "cannot load the certificate: " << pair.error().display() << "\n";
    return 1;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();

  std::string line;
  while (std::getline(std::cin, line)) {
    const long count = std::stol(line);
    std::string out;
    for (long i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto signature = orvik::cert::sign_base64(*pair.value(), text);
      const auto took = std::chrono::steady_clock::now() - start;
      if (!signature) {
        std::cerr << "signing failed: " << signature.error().display() << "\n";
        return 1;
      }
      if (i) out += ' ';
      out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    }
    std::cout << out << std::endl;
  }
  return 0;
}
