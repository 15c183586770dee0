/*
 * Tests the file helpers in core::files: atomic_replace on two roads (the test parameter picks an
 * unnamed temporary or a named one built from a prefix), create_exclusive, create_directories and
 * read_file. Each test works in its own sandbox folder from fresh_dir. Failures are read as the
 * error number of a core::FileError through errno_of. The checks cover content, permission bits
 * under a chosen umask, leftover names in the folder, a helper process killed mid-write, and the
 * close-on-exec flag, which the on_progress hook inspects while the write is still open.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/secrecy.hpp"

namespace fs = std::filesystem;
namespace cf = core::files;

namespace {

fs::path fresh_dir(const std::string& name) { return support::sandbox("files_test-" + name); }

// Reads in binary mode through rdbuf so that embedded NUL bytes survive and compare byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type
// bits; a failed stat is recorded as a test failure and yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void write_bytes_at(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Only core::FileError is caught, so any other exception still reaches the test; a call that
// returns normally gives 0, which is why EXPECT_NE(..., 0) means "failed with a FileError".
int errno_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::FileError& e) {
    return e.error_number();
  }
  return 0;
}

class AtomicReplace : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter true selects the unnamed temporary; the prefix only shapes the name on the
  // named road.
  cf::AtomicWriteOptions options(const std::string& prefix = ".credentials-") const {
    cf::AtomicWriteOptions o;
    o.temp_prefix = prefix;
    o.use_unnamed_temp = GetParam();
    return o;
  }
};

TEST_P(AtomicReplace, CreatesAndReplacesWithModeAndNoLeftovers) {
  const auto dir = fresh_dir(std::string("replace-") + (GetParam() ? "unnamed" : "named"));
  const auto target = dir / "credentials.dpapi";
  ::umask(022);
  // Under umask 022 the expected 0600 is the function's own default, not the 0644 the umask would
  // leave from 0666.
  cf::atomic_replace(target, "first", options());
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // 3u << 20 is 3,145,728 bytes, and the NUL at offset 12345 proves binary content is written
  // whole.
  std::string big(3u << 20, 'x');  // several chunks
  big[12345] = '\0';
  auto o = options();
  o.mode = 0644;
  cf::atomic_replace(target, big, o);
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(mode_of(target), 0644u);
  // Empty content still replaces the file, and the folder listing then shows no temporary left
  // behind by any of the three writes.
  cf::atomic_replace(target, "", options());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"credentials.dpapi"});
}

TEST_P(AtomicReplace, FailureMidWriteKeepsOldFileAndRemovesTemporary) {
  const auto dir = fresh_dir(std::string("fail-") + (GetParam() ? "unnamed" : "named"));
  const auto target = dir / "identity";
  cf::atomic_replace(target, "old content", options(".vantrel-identity-"));
  auto o = options(".vantrel-identity-");
  bool saw_temp = false;
  // The hook throws on its first progress report, so the write fails after some bytes are already
  // out and the target must keep "old content".
  o.on_progress = [&](std::size_t written) {
    EXPECT_GT(written, 0u);
    // On the named road the temporary file is visible during the write.
    for (const auto& name : names_in(dir)) {
      // The prefix is 18 characters and ".tmp" is 4, so a name longer than 22 has something
      // between them, as a generated temporary does.
      if (name.rfind(".vantrel-identity-", 0) == 0 && name.size() > 22 && name.ends_with(".tmp")) saw_temp = true;
    }
    throw std::runtime_error("disk trouble");
  };
  EXPECT_THROW(cf::atomic_replace(target, std::string(5u << 20, 'n'), o), std::runtime_error);
  // A visible temporary is expected only on the named road, where the parameter is false.
  EXPECT_EQ(saw_temp, !GetParam());
  EXPECT_EQ(slurp(target), "old content");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"identity"});
}

TEST_P(AtomicReplace, RefusalsLeaveNothingBehind) {
  const auto dir = fresh_dir(std::string("refuse-") + (GetParam() ? "unnamed" : "named"));
  // A folder standing at the target: the rename fails, the temporary goes.
  fs::create_directory(dir / "occupied");
  // The child makes the folder non-empty, so a rename over it cannot succeed.
  fs::create_directory(dir / "occupied" / "child");
  EXPECT_NE(errno_of([&] { cf::atomic_replace(dir / "occupied", "data", options()); }), 0);
  EXPECT_TRUE(fs::is_directory(dir / "occupied" / "child"));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"occupied"});
  // Missing folder, and a prefix that would leave the folder.
  EXPECT_EQ(errno_of([&] { cf::atomic_replace(dir / "missing" / "f", "data", options()); }), ENOENT);
  // "../x" as a prefix would place the temporary outside the target's folder, so it is refused
  // with EINVAL.
  EXPECT_EQ(errno_of([&] { cf::atomic_replace(dir / "f", "data", options("../x")); }), EINVAL);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"occupied"});
}

// ::testing::Bool runs every TEST_P twice; the name generator labels true as Unnamed and false as
// Named.
INSTANTIATE_TEST_SUITE_P(Roads, AtomicReplace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST(AtomicReplace, ErrorMessageNamesPathNotContent) {
  const auto dir = fresh_dir("message");
  try {
    // This overload takes the temporary prefix directly instead of an options struct.
    cf::atomic_replace(dir / "nope" / "f", "TOP-SECRET-VALUE", ".t-");
    FAIL() << "no error";
  } catch (const core::FileError& e) {
    // The message must name the path ("nope") yet contain none of the content written.
    EXPECT_TRUE(support::free_of_secret(std::string(e.what()), "TOP-SECRET-VALUE"));
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
}

// A process SIGKILLed in the middle of writing: the target keeps its old
// content whole. On the unnamed road no temporary name exists yet; on the
// named road the dead process could not remove its temporary file.
void kill_mid_write(bool named) {
  const auto dir = fresh_dir(named ? "crash-named" : "crash-unnamed");
  const auto target = dir / "credentials.dpapi";
  const std::string old(100000, 'o');
  cf::atomic_replace(target, old, ".crash-");

  // The helper prints "mid" once it is writing; waiting for that line makes the SIGKILL land
  // during the write rather than before or after it.
  const std::string helper = std::string(PW_HELPER_DIR) + "/files_crash_writer";
  // 64u << 20 is 67,108,864 bytes, large enough that the helper is still writing when it is
  // killed.
  const std::string size = std::to_string(64u << 20);
  support::Process writer =
      support::Process::start({helper, target.string(), size, named ? "named" : "unnamed"}, support::PIPE_OUT);
  ASSERT_EQ(writer.line(), "mid");
  ASSERT_TRUE(writer.signal(SIGKILL));
  writer.wait();
  EXPECT_EQ(writer.ended_by(), SIGKILL);

  EXPECT_EQ(slurp(target), old);
  auto names = names_in(dir);
  names.erase("credentials.dpapi");
  if (named) {
    // On the named road at most one stale temporary may remain, and it must carry the prefix and
    // ".tmp".
    EXPECT_LE(names.size(), 1u);
    for (const auto& name : names) EXPECT_TRUE(name.rfind(".crash-", 0) == 0 && name.ends_with(".tmp")) << name;
  } else {
    EXPECT_TRUE(names.empty()) << *names.begin();
  }
  // The next write works and publishes whole.
  cf::atomic_replace(target, "new", ".crash-");
  // A stale temporary from the killed process does not block the next write.
  EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicReplaceCrash, KilledMidWriteUnnamedRoadLeavesOldFileAndNoTemporary) { kill_mid_write(false); }
TEST(AtomicReplaceCrash, KilledMidWriteNamedRoadLeavesOldFileWhole) { kill_mid_write(true); }

TEST(CreateExclusive, CreatesOnceAndRefusesAnythingPresent) {
  const auto dir = fresh_dir("exclusive");
  ::umask(022);
  // Under umask 022 the default mode comes out as 0600.
  cf::create_exclusive(dir / "receipt-begin.json", "{\"state\":\"begin\"}");
  EXPECT_EQ(slurp(dir / "receipt-begin.json"), "{\"state\":\"begin\"}");
  EXPECT_EQ(mode_of(dir / "receipt-begin.json"), 0600u);
  EXPECT_EQ(errno_of([&] { cf::create_exclusive(dir / "receipt-begin.json", "again"); }), EEXIST);
  EXPECT_EQ(slurp(dir / "receipt-begin.json"), "{\"state\":\"begin\"}");
  // A symlink is never followed, dangling or not.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  // The link counts as present: EEXIST, and the file it points at is not created.
  EXPECT_EQ(errno_of([&] { cf::create_exclusive(dir / "link", "x"); }), EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  cf::create_exclusive(dir / "public", "p", 0644);
  EXPECT_EQ(mode_of(dir / "public"), 0644u);
}

TEST(CreateDirectories, NewFoldersArePrivateWhateverTheUmask) {
  const auto dir = fresh_dir("folders");
  fs::create_directories(dir / "existing");
  ASSERT_EQ(::chmod((dir / "existing").c_str(), 0755), 0);
  // An umask of 0 would let wide modes through, so the 0700 checks below show the module sets the
  // mode of new folders itself.
  const mode_t old_umask = ::umask(0);
  // A trailing slash is accepted; the second call finds every folder present.
  cf::create_directories(dir / "existing" / "a" / "b/");
  cf::create_directories(dir / "existing" / "a" / "b");  // all present: nothing to do
  write_bytes_at(dir / "file", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A regular file in the middle of the path gives ENOTDIR.
  const int not_folder = errno_of([&] { cf::create_directories(dir / "file" / "sub"); });
  const int dangling = errno_of([&] { cf::create_directories(dir / "dangling" / "sub"); });
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "existing"), 0755u) << "an existing folder is left as it is";
  EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
  EXPECT_EQ(not_folder, ENOTDIR);
  EXPECT_NE(dangling, 0);
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling symlink is not followed into a new folder";
}

TEST(ReadFile, BoundedAndRegularFilesOnly) {
  const auto dir = fresh_dir("read");
  // std::string(ptr, 5) keeps the embedded NUL that a plain literal conversion would stop at.
  cf::atomic_replace(dir / "f", std::string("ab\0cd", 5), ".t-");
  EXPECT_EQ(cf::read_file(dir / "f", 5), std::string("ab\0cd", 5));
  EXPECT_EQ(cf::read_file(dir / "f", 1000), std::string("ab\0cd", 5));
  // The bound is inclusive: 5 bytes pass with a bound of 5 and fail with EFBIG at 4.
  EXPECT_EQ(errno_of([&] { cf::read_file(dir / "f", 4); }), EFBIG);
  cf::atomic_replace(dir / "empty", "", ".t-");
  EXPECT_EQ(cf::read_file(dir / "empty", 0), "");
  EXPECT_EQ(errno_of([&] { cf::read_file(dir / "missing", 10); }), ENOENT);
  // A folder is not a regular file and is refused with EINVAL.
  EXPECT_EQ(errno_of([&] { cf::read_file(dir, 10); }), EINVAL);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(errno_of([&] { cf::read_file(dir / "fifo", 10); }), EINVAL);  // refused, not blocked
  // /proc files report size 0 but have content: the bound still holds.
  EXPECT_EQ(errno_of([&] { cf::read_file("/proc/self/maps", 16); }), EFBIG);
  // A bound of 1u << 24 (16,777,216 bytes) leaves room for the whole map, so reading succeeds.
  EXPECT_FALSE(cf::read_file("/proc/self/maps", 1u << 24).empty());
}

TEST(Descriptors, AreCloseOnExec) {
  // Every descriptor the module opens is O_CLOEXEC; a hook running mid-write
  // sees the open temporary file and can check its flags.
  const auto dir = fresh_dir("cloexec");
  for (bool unnamed : {true, false}) {
    cf::AtomicWriteOptions o;
    o.temp_prefix = ".c-";
    o.use_unnamed_temp = unnamed;
    int checked = 0;
    o.on_progress = [&](std::size_t) {
      // Each entry of /proc/self/fd is resolved, and only descriptors pointing into the sandbox
      // folder are checked and counted.
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code ec;
        const auto where = fs::read_symlink(e.path(), ec).string();
        if (ec || where.find(dir.string()) != 0) continue;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << where;
        ++checked;
      }
    };
    cf::atomic_replace(dir / "f", "data", o);
    EXPECT_GE(checked, 2) << "folder and temporary file";
  }
}

}  // namespace
