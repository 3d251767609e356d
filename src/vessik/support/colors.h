// tovarin.vessik.support.colors: 24-bit terminal colours.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "vessik/base/product.h"

namespace vessik::support::colors {

namespace py = pybind11;

using Rgb = base::Rgb;

inline constexpr Rgb kRed{255, 0, 0};

// The text framed by the escape sequences that show it in the colour and then reset the terminal.
std::string colorize(std::string_view text, Rgb rgb);

// Whether text written to `stream` may be coloured: never while the environment sets NO_COLOR
// (to any text but the empty one), else only when the stream is a terminal. Needs the GIL.
bool colour_wanted(py::handle stream);
// The text coloured for `stream` when colour_wanted, else as it is. Needs the GIL.
std::string paint(std::string_view text, Rgb rgb, py::handle stream);

void init(py::module_& m);

}  // namespace vessik::support::colors
