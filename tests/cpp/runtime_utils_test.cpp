// Interpreter-free parts of the runtime utilities: path tests, module names and the per-thread
// quiet sections that tell the engine's standard-error text apart.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vessik/support/names_and_paths.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::support::runtime_utils {
namespace {

TEST(IsInside, ComparesWholeComponentsOfAbsolutePaths) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  const Case cases[] = {
      {"/venv/site/tovarin/core.py", "/venv/site/tovarin", true},
      {"/venv/site/tovarin/sub/x.py", "/venv/site/tovarin/", true},
      {"/venv/site//tovarin/./x.py", "/venv/site/tovarin", true},
      {"/venv/site/tovarin", "/venv/site/tovarin", false},             // the directory itself
      {"/venv/site/tovarin_extra/x.py", "/venv/site/tovarin", false},  // a longer name
      {"/venv/site/x.py", "/venv/site/tovarin", false},
      {"venv/site/tovarin/x.py", "/venv/site/tovarin", false},  // relative
      {"<string>", "/venv/site/tovarin", false},
      {"/venv/site/tovarin/../x.py", "/venv/site/tovarin", true},  // no links resolved
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.path, c.dir), c.inside) << c.path;
}

TEST(ModuleNameFromParts, StripsOnlyTheFinalSuffixAndInitComponent) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(module_name_from_parts(Parts{"pkg", "sub", "mod.py"}), "pkg.sub.mod");
  EXPECT_EQ(module_name_from_parts(Parts{"pkg", "__init__.py"}), "pkg");
  EXPECT_EQ(module_name_from_parts(Parts{"tovarin_config.py"}), "tovarin_config");
  EXPECT_EQ(module_name_from_parts(Parts{"a.pyx", "b.py"}), "a.pyx.b");
  EXPECT_EQ(module_name_from_parts(Parts{"pkg", "__init__", "x.py"}), "pkg.__init__.x");
  EXPECT_EQ(module_name_from_parts(Parts{"copy.py.py"}), "copy.py");
  EXPECT_EQ(module_name_from_parts(Parts{"__init__.py"}), "__init__");
  EXPECT_EQ(module_name_from_parts(Parts{"pkg", "data"}), "pkg.data");
  EXPECT_THROW(module_name_from_parts(Parts{}), std::invalid_argument);
}

TEST(IsPydevPath, FollowsTheDebuggersLayout) {
  EXPECT_TRUE(is_pydev_path("/usr/lib/python3/dist-packages/_pydevd_bundle/pydevd_comm.py"));
  EXPECT_TRUE(is_pydev_path("/usr/lib/python3/dist-packages/_pydevd_frame_eval/x.py"));
  EXPECT_TRUE(is_pydev_path("/usr/lib/python3/dist-packages/pydevd.py"));
  EXPECT_TRUE(is_pydev_path("/ide/helpers/pydev/anything.py"));
  EXPECT_FALSE(is_pydev_path("/home/me/pydev"));  // a file named like the directory
  EXPECT_FALSE(is_pydev_path("/home/me/mypydevd.py"));
  EXPECT_FALSE(is_pydev_path("/home/me/pydevd_helpers/x.py"));
  EXPECT_FALSE(is_pydev_path(""));
}

TEST(QuietSection, CountsPerThreadAndNests) {
  EXPECT_FALSE(in_quiet_section());
  {
    QuietSection outer;
    EXPECT_TRUE(in_quiet_section());
    bool other_thread_quiet = true;
    std::thread([&] { other_thread_quiet = in_quiet_section(); }).join();
    EXPECT_FALSE(other_thread_quiet);
    {
      QuietSection inner;
      EXPECT_TRUE(in_quiet_section());
    }
    EXPECT_TRUE(in_quiet_section());
  }
  EXPECT_FALSE(in_quiet_section());
}

TEST(PatchedCall, SetsAsideTheSectionsOpenWhenItStarted) {
  QuietSection engine;
  {
    PatchedCall replacement;
    EXPECT_FALSE(in_quiet_section());
    {
      QuietSection inside_the_replacement;
      EXPECT_TRUE(in_quiet_section());
      {
        PatchedCall nested;
        EXPECT_FALSE(in_quiet_section());
      }
      EXPECT_TRUE(in_quiet_section());
    }
    EXPECT_FALSE(in_quiet_section());
  }
  EXPECT_TRUE(in_quiet_section());
}

TEST(ReplaceAll, ReplacesEachOccurrenceOnceFromLeftToRight) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* replaced;
  };
  const Case cases[] = {
      {"a*b*", "*", "__star__", "a__star__b__star__"},
      {"in {function}: {error}", "{function}", "f", "in f: {error}"},
      {"xx", "x", "xx", "xxxx"},  // what a replacement puts in is not searched again
      {"aaa", "aa", "b", "ba"},   // occurrences do not overlap
      {"abc", "", "-", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.replaced) << c.text;
}

}  // namespace
}  // namespace vessik::support::runtime_utils
