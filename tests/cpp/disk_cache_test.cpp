// The interpreter-free file work of the on-disk cache: fingerprint decisions, atomic writes,
// careful reads and the per-user key.
#include "vessik/support/disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vessik::support::disk_cache {
namespace {

namespace fs = std::filesystem;

class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "disk-cache-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  static mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  fs::path dir_;
};

TEST(Fingerprint, DecidesByStatusWherePossible) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    FileStamp recorded;
    bool racy;
    FileStamp current;
    Freshness expected;
  } cases[] = {
      {{10 * kSecond, 100}, false, {10 * kSecond, 100}, Freshness::kUnchanged},
      {{10 * kSecond, 100}, true, {10 * kSecond, 100}, Freshness::kHashNeeded},
      {{10 * kSecond, 100}, false, {11 * kSecond, 100}, Freshness::kHashNeeded},
      {{10 * kSecond, 100}, false, {10 * kSecond, 101}, Freshness::kChanged},
      {{10 * kSecond, 100}, true, {12 * kSecond, 99}, Freshness::kChanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_stamps(c.recorded, c.racy, c.current), c.expected);
  }
  EXPECT_TRUE(is_racy(10 * kSecond, 10 * kSecond));
  EXPECT_TRUE(is_racy(10 * kSecond, 10 * kSecond + kRacyWindowNs - 1));
  EXPECT_FALSE(is_racy(10 * kSecond, 10 * kSecond + kRacyWindowNs));
  // A modification time ahead of the clock (another machine's clock) is never trusted.
  EXPECT_TRUE(is_racy(20 * kSecond, 10 * kSecond));
}

TEST_F(CacheFiles, AtomicWriteReplacesTheFileAndLeavesNothingElse) {
  write_file_atomically(dir_.string(), "record.pkl", std::string("first\0bytes", 11));
  write_file_atomically(dir_.string(), "record.pkl", "second");
  EXPECT_EQ(read(path("record.pkl")), "second");
  EXPECT_EQ(mode_of(path("record.pkl")), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CacheFiles, AtomicWriteIntoAMissingDirectoryFailsWithItsErrno) {
  try {
    write_file_atomically(path("missing"), "record.pkl", "data");
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST_F(CacheFiles, ReadsOnlyRegularFiles) {
  write(path("regular"), std::string("a\0b", 3));
  fs::create_symlink(path("regular"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("directory"));

  FileRead regular = read_regular_file(path("regular"));
  EXPECT_EQ(regular.status, FileRead::Status::kOk);
  EXPECT_EQ(regular.data, std::string("a\0b", 3));
  EXPECT_EQ(read_regular_file(path("missing")).status, FileRead::Status::kMissing);
  EXPECT_EQ(read_regular_file(path("link")).status, FileRead::Status::kNotRegular);
  EXPECT_EQ(read_regular_file(path("fifo")).status, FileRead::Status::kNotRegular);
  EXPECT_EQ(read_regular_file(path("directory")).status, FileRead::Status::kNotRegular);
}

// Whole files at the sizes around the read's first request and its later pieces, and a file
// that /proc reports as empty although it has content: both readers return every byte.
TEST_F(CacheFiles, ReadsWholeFilesOfAnySize) {
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 65536, 65537, 200001}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string file = path("sized" + std::to_string(size));
    write(file, data);
    FileRead read = read_regular_file(file);
    EXPECT_EQ(read.status, FileRead::Status::kOk);
    EXPECT_EQ(read.data, data) << size;
    FileSnapshot snapshot = read_snapshot(file);
    EXPECT_EQ(snapshot.data, data) << size;
    EXPECT_EQ(snapshot.stamp.size, static_cast<std::int64_t>(size));
  }
  FileSnapshot status = read_snapshot("/proc/self/status");
  EXPECT_EQ(status.stamp.size, 0);
  EXPECT_NE(status.data.find("Name:"), std::string::npos);
}

TEST_F(CacheFiles, KeyIsMadeOnceAndKeptPrivate) {
  std::string home = path(".tovarin");
  std::string key = load_or_create_key(home);
  EXPECT_EQ(key.size(), kKeySize);
  EXPECT_EQ(load_or_create_key(home), key);
  EXPECT_EQ(mode_of(home), 0700u);
  std::string key_path = home + "/" + std::string(kKeyFileName);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);

  std::string other = path("other");
  EXPECT_NE(load_or_create_key(other), key);
}

TEST_F(CacheFiles, UnsafeKeyFilesAreRefused) {
  std::string home = path(".tovarin");
  std::string key_path = home + "/" + std::string(kKeyFileName);
  std::string good(kKeySize, 'k');
  auto refused = [&] {
    try {
      load_or_create_key(home);
    } catch (const FileError&) {
      return true;
    }
    return false;
  };
  fs::create_directory(home);

  write(key_path, good);
  ::chmod(key_path.c_str(), 0640);
  EXPECT_TRUE(refused()) << "readable by the group";

  write(key_path, "short");
  ::chmod(key_path.c_str(), 0600);
  EXPECT_TRUE(refused()) << "wrong size";

  fs::remove(key_path);
  write(path("elsewhere"), good);
  ::chmod(path("elsewhere").c_str(), 0600);
  fs::create_symlink(path("elsewhere"), key_path);
  EXPECT_TRUE(refused()) << "a symbolic link";
  EXPECT_EQ(read(path("elsewhere")), good);

  fs::remove(key_path);
  write(key_path, good);
  ::chmod(key_path.c_str(), 0600);
  EXPECT_EQ(load_or_create_key(home), good);
}

TEST_F(CacheFiles, KeyNeedsAnExistingParent) {
  EXPECT_THROW(load_or_create_key(path("missing/.tovarin")), FileError);
}

}  // namespace
}  // namespace vessik::support::disk_cache
