// Saves credentials under a file-size limit smaller than the file, so the
// kernel kills this process (SIGXFSZ) in the middle of writing it.
// Usage: secrets_save_crash <dpapi|plaintext> <credential path> <key folder> <byte limit>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pricewright/secrets.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string kind = argv[1];
  std::unique_ptr<secrets::CredentialStore> store;
  if (kind == "dpapi") {
    store = std::make_unique<secrets::DpapiCredentialStore>(argv[2],
                                                            std::make_shared<platform::UserDataProtection>(argv[3]));
  } else {
    store = std::make_unique<secrets::PlaintextCredentialStore>(argv[2]);
  }
  const secrets::Credentials next("NEWKEY-0123456789abcdef", "NEWSECRET-0123456789abcdef0123456789");
  // An inherited "ignore" would turn the kill into a plain EFBIG failure.
  ::signal(SIGXFSZ, SIG_DFL);
  const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
  const struct rlimit no_core { 0, 0 };
  const struct rlimit size_limit { limit, limit };
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 2;
  try {
    store->save(next);
  } catch (...) {
    return 3;
  }
  return 0;
}
