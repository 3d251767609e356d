#include "vessik/support/display_names.h"

#include <regex>

#include "vessik/base/engine_state.h"
#include "vessik/base/platform.h"
#include "vessik/base/product.h"
#include "vessik/base/switch_values.h"
#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/support/word_lists.h"

namespace vessik::support::display_names {

detail::State& detail::state() { return base::engine_state<detail::State>(); }

namespace {

using detail::state;

bool is_dunder(std::string_view name) {
  return name.size() >= 2 && name.starts_with("__") && name.ends_with("__");
}

bool kept_by_pattern(std::string_view name) {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> compiled;
    for (auto pattern : kKeepPatterns) compiled.emplace_back(std::string(pattern));
    return compiled;
  }();
  for (const auto& pattern : patterns) {
    if (std::regex_search(name.begin(), name.end(), pattern,
                          std::regex_constants::match_continuous)) {
      return true;
    }
  }
  return false;
}

// The components of a path as pathlib splits a POSIX path: the root first when there is one
// ("//" stays a root of its own, more slashes are one), no empty and no "." components.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  if (slashes > 0) parts.push_back(slashes == 2 ? "//" : "/");
  std::size_t start = slashes;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// pathlib's stem and suffix: the suffix is the last extension with its dot, and a name whose
// only dot comes first, or whose dot comes last, has none.
std::pair<std::string_view, std::string_view> stem_and_suffix(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    return {name.substr(0, dot), name.substr(dot)};
  }
  return {name, {}};
}

// Characters that end a path in the engine's texts, or stand in front of one.
bool is_path_delimiter(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case '\'': case '"': case '`': case '(': case ')': case '[': case ']': case '{': case '}':
    case '<': case '>': case ',': case ';': case ':': case '=':
      return true;
    default:
      return false;
  }
}

std::string replace_whole(std::string_view text, std::string_view dir,
                          std::string_view placeholder) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string(text);  // the root, or nothing at all
  std::string out;
  std::size_t copied = 0;
  for (auto at = text.find(dir); at != std::string_view::npos;) {
    const auto end = at + dir.size();
    const bool left = at == 0 || is_path_delimiter(text[at - 1]);
    const bool right = end == text.size() || text[end] == '/' || is_path_delimiter(text[end]);
    if (left && right) {
      out.append(text.substr(copied, at - copied)).append(placeholder);
      copied = end;
      at = text.find(dir, end);
    } else {
      at = text.find(dir, at + 1);
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::string package_placeholder() {
  return ".../" + std::string(base::kPackageName);
}

}  // namespace

std::string numbered_word(std::size_t n) {
  const auto& words = word_lists::words();
  std::string word(words[n % words.size()]);
  if (auto round = n / words.size(); round != 0) word += std::to_string(round);
  return word;
}

std::string replace_directories(std::string_view text, const Directories& dirs) {
  std::string out(text);
  if (dirs.package) out = replace_whole(out, *dirs.package, package_placeholder());
  if (dirs.cwd) out = replace_whole(out, *dirs.cwd, kCwdPlaceholder);
  if (dirs.home) out = replace_whole(out, *dirs.home, kHomePlaceholder);
  return out;
}

Directories current_directories() {
  Directories dirs;
  dirs.package = state().package_directory;
  PyObject* cwd = PyObject_CallNoArgs(state().os_getcwd.ptr());
  if (cwd) {
    dirs.cwd = utf8_text(py::reinterpret_steal<py::object>(cwd));
  } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
    PyErr_Clear();  // the working directory has been removed: there is none to replace
  } else {
    throw py::error_already_set();
  }
  py::object home = py::reinterpret_borrow<py::object>(state().os_path_expanduser)(py::str("~"));
  std::string home_text = utf8_text(home);
  if (home_text != "~") dirs.home = std::move(home_text);  // "~" when the user has no home
  return dirs;
}

DisplayNames::DisplayNames(SwitchReader plain_names) : plain_names_(plain_names) {}

bool DisplayNames::plain_names_switch() {
  return base::debug_switches().plain_names.value_or(false);
}

std::string DisplayNames::pseudonym(std::string_view name) {
  if (plain_names()) return std::string(name);
  return pseudonym_of(name);
}

std::string DisplayNames::pseudonym_of(std::string_view name) {
  if (is_dunder(name) || kept_by_pattern(name)) return std::string(name);
  std::string key(name);
  // Looking up, numbering and storing are one step, so that no number is given out twice.
  std::lock_guard lock(mutex_);
  if (auto found = cache_.find(key); found != cache_.end() && !found->second.empty()) {
    return found->second;
  }
  std::string word = numbered_word(cache_.size());
  auto [entry, inserted] = cache_.insert_or_assign(std::move(key), word);
  if (inserted) order_.push_back(&entry->first);
  return word;
}

std::string DisplayNames::dotted_name(std::string_view name) {
  if (plain_names()) return std::string(name);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    out += pseudonym_of(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

std::string DisplayNames::shorten_name(std::string_view path) {
  if (plain_names()) return std::string(path);
  const char separator = base::path_separator();
  auto parts = path_parts(path);
  std::string out(1, separator);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) out += separator;
    auto [stem, suffix] = stem_and_suffix(parts[i]);
    out += pseudonym_of(stem);
    out += suffix;
  }
  return out;
}

std::string DisplayNames::shorten_path(std::string_view text, const Directories& dirs) {
  if (plain_names()) return std::string(text);
  return replace_directories(text, dirs);
}

std::string DisplayNames::shorten_path(std::string_view text) {
  if (plain_names()) return std::string(text);
  return replace_directories(text, current_directories());
}

void DisplayNames::clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  cache_.clear();
}

std::vector<std::pair<std::string, std::string>> DisplayNames::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(order_.size());
  for (const std::string* key : order_) out.emplace_back(*key, cache_.at(*key));
  return out;
}

// In the engine state, which lives to the end of the process: threads may still log then.
DisplayNames& registry() { return base::engine_state<DisplayNames>(); }

py::str display_dotted(py::handle name) {
  return text_of_utf8(registry().dotted_name(text_of(name)));
}

py::str display_path(py::handle path) {
  return text_of_utf8(registry().shorten_name(text_of(path)));
}

py::object detail::dotted_display(DisplayNames& names, py::handle name) {
  if (names.plain_names()) return py::reinterpret_borrow<py::object>(name);
  return text_of_utf8(names.dotted_name(utf8_text(name)));
}

py::list format_pairs(DisplayNames& names, py::handle mapping) {
  py::list out;
  py::str line("{}: {}");
  for (auto item : mapping.attr("items")()) {
    py::object shown = detail::dotted_display(names, item[py::int_(0)]);
    out.append(line.format(shown, item[py::int_(1)].attr("kind_name")));
  }
  return out;
}

py::list describe(py::handle items) {
  py::list out;
  for (auto item : py::iter(items)) out.append(item.attr("describe_display")());
  return out;
}

}  // namespace vessik::support::display_names
