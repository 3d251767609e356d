// tovarin.vessik.support.word_lists: the fixed vocabulary of the display-name pseudonyms.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <string_view>

namespace vessik::support::word_lists {

namespace py = pybind11;

inline constexpr std::size_t kFoodWordCount = 20;
inline constexpr std::size_t kWordCount = 2020;

// The 20 food words, then 2000 further words: the pseudonyms, in their fixed order.
const std::array<std::string_view, kWordCount>& words();

void init(py::module_& m);

}  // namespace vessik::support::word_lists
