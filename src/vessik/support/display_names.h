// tovarin.vessik.support.display_names: the display form of the user's identifiers and paths in
// log and report texts. Identifiers become ordinary words of the word list, numbered in the
// order in which they are first shown; paths lose the engine's package directory, the working
// directory and the home directory to placeholders. The debug switch plain_names turns all of it
// off.
//
// Texts are UTF-8 (lone surrogates in their three-byte form, as utf8_text makes them).
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vessik::support::display_names {

namespace py = pybind11;

// Regular expressions; a name that one of them matches at its start keeps its own text.
inline constexpr std::string_view kKeepPatterns[] = {R"(\*+)", "~"};
inline constexpr std::string_view kCwdPlaceholder = "<cwd>";
inline constexpr std::string_view kHomePlaceholder = "<home>";

// The pseudonym of the identifier numbered `n`: word n mod W of the word list, followed by
// n div W in decimal when that is not 0.
std::string numbered_word(std::size_t n);

// The directories that shorten_path replaces; a missing one is not replaced.
struct Directories {
  std::optional<std::string> package;  // the directory of the tovarin package
  std::optional<std::string> cwd;
  std::optional<std::string> home;
};

// Replaces, in this order, the package directory by ".../tovarin", the working directory by
// "<cwd>" and the home directory by "<home>": every occurrence that stands as a whole path, that
// is, not glued to a longer directory name on either side ("/home/ann" is not replaced inside
// "/home/anna" nor inside "/mnt/home/ann"). The root directory is never replaced.
std::string replace_directories(std::string_view text, const Directories& dirs);

// The package, working and home directories as the interpreter reports them at this moment. A
// working directory that no longer exists, or a home directory that cannot be determined, is
// missing. Needs the GIL.
Directories current_directories();

class DisplayNames {
 public:
  using SwitchReader = bool (*)();

  // `plain_names` reads the switch that turns display names off; by default the debug switch.
  explicit DisplayNames(SwitchReader plain_names = &plain_names_switch);
  DisplayNames(const DisplayNames&) = delete;
  DisplayNames& operator=(const DisplayNames&) = delete;

  // The debug switch plain_names, read afresh.
  static bool plain_names_switch();
  bool plain_names() const { return plain_names_(); }

  // The identifier's display word. Dunder names and names that a keep pattern matches keep
  // their text and take no number; any other name gets the next number on its first display.
  // Safe to call from any thread, with or without the GIL.
  std::string pseudonym(std::string_view name);
  // The pseudonym of every "."-separated segment, joined with ".".
  std::string dotted_name(std::string_view name);
  // The path's components after the first, each as the pseudonym of its stem followed by its
  // suffix, joined by the path separator and with one separator in front.
  std::string shorten_name(std::string_view path);
  // The text with the package, working and home directories replaced by placeholders.
  std::string shorten_path(std::string_view text, const Directories& dirs);
  // The same with the directories of this moment. Needs the GIL.
  std::string shorten_path(std::string_view text);

  // Forgets every pseudonym: the next identifier gets word 0 again.
  void clear();
  // Identifier and pseudonym pairs, in the order of their numbers.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  std::string pseudonym_of(std::string_view name);

  SwitchReader plain_names_;
  mutable std::mutex mutex_;  // guards cache_ and order_; nothing under it calls Python
  std::unordered_map<std::string, std::string> cache_;
  std::vector<const std::string*> order_;  // the keys of cache_, by number
};

// The process's one registry, shared by every thread that logs.
DisplayNames& registry();

// The display text of a dotted name held by a Python object (its str()), as Python text.
py::str display_dotted(py::handle name);
// The display text of a path held by a Python object, as Python text.
py::str display_path(py::handle path);

// One text per entry of a mapping from names to object-tree nodes: the name's dotted display
// form, ": " and the node's kind_name.
py::list format_pairs(DisplayNames& names, py::handle mapping);
// The describe_display line of every node or action, in order.
py::list describe(py::handle items);

// Fills the module (display_names_bind.cpp).
void init(py::module_& m);

namespace detail {

// The module's Python objects, resolved when it initialises (kept for the life of the process),
// and the package directory found then.
struct State {
  py::handle os_getcwd;
  py::handle os_path_expanduser;
  std::optional<std::string> package_directory;
};
State& state();

// The display form of a dotted name given as a Python object: the object itself when display
// names are off.
py::object dotted_display(DisplayNames& names, py::handle name);

}  // namespace detail

}  // namespace vessik::support::display_names
