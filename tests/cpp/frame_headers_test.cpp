// The texts of the frame-reload headers, character for character, and the byte format of frame
// metadata, without the interpreter.
#include <gtest/gtest.h>

#include <string>

#include "vessik/frames/frame_metadata.h"
#include "vessik/frames/injection.h"

namespace vessik::frames {
namespace {

using injection::Parameters;

TEST(FrameHeaders, FunctionHeaderPassesEveryKindOfParameter) {
  Parameters parameters{{"a", "b"}, "rest", {"k"}, "kw"};
  EXPECT_EQ(injection::args_text(parameters), "a, b, *rest");
  EXPECT_EQ(injection::kwonly_text(parameters), "\"k\": k, **kw");
  EXPECT_EQ(injection::function_header_text(parameters),
            "try:\n"
            "    if __create_function_mementos__('__qm_mode__'):\n"
            "        if locals()['__qm_mode__'] == 'Restart':\n"
            "            __qm_result__ = __method_frame_reload_handler__([a, b, *rest], "
            "{\"k\": k, **kw}, __qm_frame_mementos__())\n"
            "            if __qm_result__.error:\n"
            "                while True:\n"
            "                    __qm_sleep__()\n"
            "            else:\n"
            "                return __qm_result__.ret\n"
            "        elif locals()['__qm_mode__'] == 'Drop':\n"
            "            return None;\n"
            "finally:\n"
            "    __qm_exit__()\n");
}

struct ParameterCase {
  const char* label;
  Parameters parameters;
  const char* args;
  const char* kwonly;
};

class FunctionHeaderParameters : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(FunctionHeaderParameters, ListsAndDictionary) {
  const auto& c = GetParam();
  EXPECT_EQ(injection::args_text(c.parameters), c.args);
  EXPECT_EQ(injection::kwonly_text(c.parameters), c.kwonly);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionHeaderParameters,
    ::testing::Values(ParameterCase{"none", {}, "", ""},
                      ParameterCase{"plain", {{"a", "b"}, {}, {}, {}}, "a, b", ""},
                      ParameterCase{"variadic_only", {{}, "args", {}, "kw"}, "*args", "**kw"},
                      ParameterCase{"keyword_only", {{"self"}, {}, {"x", "y"}, {}}, "self",
                                    "\"x\": x, \"y\": y"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FrameHeaders, ModuleHeaderText) {
  EXPECT_EQ(injection::module_header_text(),
            "try:\n"
            "    if __create_module_mementos__('__qm_mode__'):\n"
            "        if locals()['__qm_mode__'] == 'Restart':\n"
            "            __qm_result__ = __module_frame_reload_handler__(__qm_frame_mementos__())\n"
            "            if __qm_result__.error:\n"
            "                while True:\n"
            "                    __qm_sleep__()\n"
            "            else:\n"
            "                if __qm_result__.ret is not None: "
            "globals().update(__qm_result__.ret.__dict__)\n"
            "                raise __ReturnFromModule__\n"
            "        elif locals()['__qm_mode__'] == 'Drop':\n"
            "            raise __ReturnFromModule__\n"
            "finally:\n"
            "    __qm_exit__()\n");
}

TEST(FrameHeaders, ClassHeaderText) {
  EXPECT_EQ(injection::class_header_text(),
            "try:\n"
            "    if __create_class_mementos__('__qm_mode__'):\n"
            "        if locals()['__qm_mode__'] == 'Restart':\n"
            "            __qm_result__ = __class_frame_reload_handler__(__qm_frame_mementos__())\n"
            "            if __qm_result__.error:\n"
            "                while True:\n"
            "                    __qm_sleep__()\n"
            "            else: __qm_return__ = locals().update(__qm_result__.ret)\n"
            "        elif locals()['__qm_mode__'] == 'Drop':\n"
            "            __qm_pass__ = True\n"
            "    else:\n"
            "        pass\n"
            "finally:\n"
            "    __qm_exit__()\n");
}

TEST(FrameHeaders, EngineNamesReplaceEveryCallOfTheBuiltins) {
  const injection::BuiltinNames& names = injection::kEngineNames;
  for (const std::string& text :
       {injection::function_header_text({}, names), injection::module_header_text(names),
        injection::class_header_text(names)}) {
    EXPECT_EQ(text.find("locals()"), std::string::npos) << text;
    EXPECT_EQ(text.find(" globals()"), std::string::npos) << text;
    EXPECT_NE(text.find("__qm_locals__()['__qm_mode__']"), std::string::npos) << text;
  }
  EXPECT_NE(injection::module_header_text(names).find("__qm_globals__().update("),
            std::string::npos);
}

TEST(FrameHeaders, CellStatementIsDedented) {
  EXPECT_EQ(injection::cell_statement_text(), "\nif False:\n    super()\n");
}

// ---- metadata constants

TEST(FrameMetadataBytes, RoundTrip) {
  frame_metadata::Names names{"pkg.mod.C.m", "C.m"};
  std::string bytes = frame_metadata::encode(names);
  EXPECT_EQ(bytes.substr(0, 21), "__qm_frame_metadata__");
  EXPECT_EQ(frame_metadata::decode(bytes), names);
  frame_metadata::Names module{"pkg.mod", ""};
  EXPECT_EQ(frame_metadata::decode(frame_metadata::encode(module)), module);
}

TEST(FrameMetadataBytes, CraftedConstantsAreNoMetadata) {
  const std::string good = frame_metadata::encode({"m.f", "f"});
  const std::string marker = "__qm_frame_metadata__";
  std::string wrong_format = good;
  wrong_format[marker.size()] = 2;
  std::string long_length = good;
  long_length[marker.size() + 4] = 9;  // full name said to be 9 bytes long
  const std::string cases[] = {
      "",
      marker,
      marker + "\x80\x04\x95",  // a pickle behind the marker
      "user text " + good,      // the marker inside, not at the start
      good.substr(0, good.size() - 1),
      good + "x",
      wrong_format,
      long_length,
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(frame_metadata::decode(bytes).has_value()) << bytes;
  }
}

}  // namespace
}  // namespace vessik::frames
