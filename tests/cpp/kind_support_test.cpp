// Interpreter-free parts of the kinds' helpers: reading a definition's decorator lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

// The engine is built with hidden symbols; its classes that hold Python objects must be seen the
// same way here.
#pragma GCC visibility push(hidden)
#include "vessik/objects/kind_support.h"
#pragma GCC visibility pop

namespace vessik::objects::kind_support {
namespace {

struct DecoratorCase {
  std::string decorators;
  bool other;
};

void PrintTo(const DecoratorCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.decorators) << (c.other ? " has others" : " has none");
}

class OtherDecorators : public testing::TestWithParam<DecoratorCase> {};

TEST_P(OtherDecorators, BesidesTheDescriptorsOwn) {
  EXPECT_EQ(has_other_decorators(GetParam().decorators, "classmethod"), GetParam().other)
      << GetParam().decorators;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OtherDecorators,
    testing::Values(DecoratorCase{"", false}, DecoratorCase{"    @classmethod", false},
                    DecoratorCase{"@classmethod  # a comment", false},
                    DecoratorCase{"\t@classmethod\n", false},
                    DecoratorCase{"    @classmethod\n    @log_calls", true},
                    DecoratorCase{"@functools.lru_cache(maxsize=2)\n@classmethod", true},
                    // A decorator's arguments over several lines count once, by its name.
                    DecoratorCase{"@register(\n    name='x',\n)\n@classmethod", true},
                    DecoratorCase{"@classmethods", true}, DecoratorCase{"@staticmethod", true}));

}  // namespace
}  // namespace vessik::objects::kind_support
