// Child process for the per-user folder tests: what one process of the user
// picks and protects, another with a different environment must find.
//
//   user_folders_worker folders
//     prints the named mutex folder, the master key folder and the nonce
//     ledger base, one per line.
//   user_folders_worker protect <file> <text>
//     protects <text> with the user's default protection into <file>.
//   user_folders_worker unprotect <file>
//     opens <file> with the user's default protection and prints the text.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/appdata.hpp"
#include "platform/data_protection.hpp"
#include "platform/named_mutex.hpp"

namespace {

int folders() {
  std::printf("%s\n%s\n%s\n", platform::default_named_mutex_folder().c_str(), platform::default_key_folder().c_str(),
              platform::local_app_data_or_user_folder().c_str());
  return 0;
}

int protect(const char* file, const char* text) {
  const auto sealed = platform::user_data_protection().protect(text, "user folders test", {});
  if (!sealed.ok) return 3;
  std::ofstream(file, std::ios::binary) << sealed.data;
  return 0;
}

int unprotect(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream blob;
  blob << in.rdbuf();
  const auto opened = platform::user_data_protection().unprotect(blob.str(), {});
  if (!opened.ok) return 3;
  std::printf("%s\n", opened.data.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "folders" && argc == 2) return folders();
    if (mode == "protect" && argc == 4) return protect(argv[2], argv[3]);
    if (mode == "unprotect" && argc == 3) return unprotect(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker failed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: user_folders_worker folders|protect|unprotect ...\n");
  return 2;
}
