// Display names without an interpreter: numbering, the plain-names switch, concurrent numbering
// and the replacement of directories in texts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vessik/support/display_names.h"
#include "vessik/support/word_lists.h"

namespace vessik::support::display_names {
namespace {

std::string word(std::size_t i) { return std::string(word_lists::words()[i]); }

bool plain_on() { return true; }
bool plain_off() { return false; }

TEST(DisplayNames, NumberedWordsWrapWithARoundNumber) {
  const std::size_t w = word_lists::words().size();
  ASSERT_EQ(w, 2020u);
  struct Case {
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {0, word(0)},           {1, word(1)},
      {w - 1, word(w - 1)},   {w, word(0) + "1"},
      {w + 1, word(1) + "1"}, {2 * w - 1, word(w - 1) + "1"},
      {2 * w, word(0) + "2"}, {11 * w + 5, word(5) + "11"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_word(c.n), c.expected) << c.n;
}

TEST(DisplayNames, PlainNamesReturnEverythingUnchanged) {
  DisplayNames names(&plain_on);
  EXPECT_EQ(names.pseudonym("user_function"), "user_function");
  EXPECT_EQ(names.dotted_name("pkg.mod.f"), "pkg.mod.f");
  EXPECT_EQ(names.shorten_name("/work/app/main.py"), "/work/app/main.py");
  Directories dirs{"/opt/tovarin", "/work/app", "/work"};
  EXPECT_EQ(names.shorten_path("/work/app/main.py", dirs), "/work/app/main.py");
  EXPECT_TRUE(names.entries().empty());
}

TEST(DisplayNames, TheDebugSwitchIsOffByDefault) {
  EXPECT_FALSE(DisplayNames::plain_names_switch());
  DisplayNames names;
  EXPECT_EQ(names.pseudonym("x"), word(0));
}

TEST(DisplayNames, ConcurrentThreadsNeverShareANumber) {
  DisplayNames names(&plain_off);
  constexpr int kThreads = 8;
  constexpr int kOwn = 400;     // names only one thread shows
  constexpr int kShared = 100;  // names every thread shows
  std::vector<std::vector<std::string>> shared_seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwn; ++i) {
        names.pseudonym("own" + std::to_string(t) + "_" + std::to_string(i));
        if (i < kShared) shared_seen[t].push_back(names.pseudonym("shared" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::size_t total = kThreads * kOwn + kShared;
  auto entries = names.entries();
  ASSERT_EQ(entries.size(), total);
  // Numbers 0 .. total-1, each given out once: exactly these words, in the order of the cache.
  std::set<std::string> words;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    EXPECT_EQ(entries[n].second, numbered_word(n));
    words.insert(entries[n].second);
  }
  EXPECT_EQ(words.size(), total);
  // Every thread saw the same pseudonym for a shared name.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(shared_seen[t], shared_seen[0]);
}

TEST(DisplayNames, ReplacesWholeDirectoriesOnly) {
  const Directories dirs{"/venv/lib/tovarin", "/home/ann/proj", "/home/ann"};
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ann/proj/a.py", "<cwd>/a.py"},
      {"/home/ann/b.py", "<home>/b.py"},
      {"/home/ann", "<home>"},
      {"/venv/lib/tovarin/core.py", ".../tovarin/core.py"},
      {"File '/home/ann/proj/a.py', line 2\n  File '/home/ann/proj/b.py'",
       "File '<cwd>/a.py', line 2\n  File '<cwd>/b.py'"},
      {"x=/home/ann/proj:/home/ann/lib", "x=<cwd>:<home>/lib"},
      // A longer directory name, or the same names below another directory.
      {"/home/ann/project/a.py", "<home>/project/a.py"},
      {"/home/anna/a.py", "/home/anna/a.py"},
      {"/mnt/home/ann/a.py", "/mnt/home/ann/a.py"},
      {"/venv/lib/tovarin_extra/x.py", "/venv/lib/tovarin_extra/x.py"},
      {"/home/ann/proj.old", "<home>/proj.old"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_directories(c.text, dirs), c.expected) << c.text;
}

TEST(DisplayNames, PackageThenWorkingThenHomeDirectory) {
  // The package under the working directory, the working directory under home.
  const Directories dirs{"/home/ann/proj/.venv/tovarin", "/home/ann/proj", "/home/ann"};
  EXPECT_EQ(replace_directories("/home/ann/proj/.venv/tovarin/a.py /home/ann/proj/.venv/b "
                                "/home/ann/c",
                                dirs),
            ".../tovarin/a.py <cwd>/.venv/b <home>/c");
}

TEST(DisplayNames, RootMissingAndTrailingSlashDirectories) {
  EXPECT_EQ(replace_directories("/usr/x.py", {std::nullopt, "/", "/"}), "/usr/x.py");
  EXPECT_EQ(replace_directories("/usr/x.py", {std::nullopt, "//", ""}), "/usr/x.py");
  EXPECT_EQ(replace_directories("/usr/x.py", {}), "/usr/x.py");
  EXPECT_EQ(replace_directories("/usr/x.py", {std::nullopt, "/usr/", std::nullopt}), "<cwd>/x.py");
}

}  // namespace
}  // namespace vessik::support::display_names
