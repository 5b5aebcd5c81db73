#pragma once
// A user certificate for tests: a PKCS#12 file made by the openssl tool.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct TestCertificate {
  std::filesystem::path p12;
  std::filesystem::path cert_pem;
  std::string password;
};

// Makes key, self-signed certificate (CN=<cn>, serial 42) and PKCS#12 file in `dir`.
inline TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& cn,
                                             const std::string& password = "test-pass") {
  std::filesystem::create_directories(dir);
  const auto key = dir / "user-key.pem", cert = dir / "user-cert.pem", p12 = dir / "user.p12";
  const std::string cmd = "openssl genrsa -out '" + key.string() + "' 2048 >/dev/null 2>&1 && " +
                          "openssl req -x509 -new -key '" + key.string() + "' -subj '/C=TW/CN=" + cn +
                          "' -days 30 -set_serial 42 -out '" + cert.string() + "' >/dev/null 2>&1 && " +
                          "openssl pkcs12 -export -legacy -in '" + cert.string() + "' -inkey '" + key.string() +
                          "' -passout pass:" + password + " -out '" + p12.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return {p12, cert, password};
}
