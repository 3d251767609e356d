// The Python classes of the spans of definitions (decorated definitions, functions, classes,
// the module) and of lambdas, bound by symbols_bind.cpp as the module initialises; the logic is
// in symbols.cpp.
#include "vessik/source_model/symbols.h"

#include <pybind11/stl.h>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/source_model/symbols_bind.h"

namespace vessik::source_model {

using detail::state;

namespace {

// Exposes the spans of decorated definitions, functions, classes, modules and lambdas to Python on
// top of the scope and node spans, which must already be bound. Constructors take an iterable of
// line texts, and text passes between UTF-8 strings and Python strings at each access. Once bound,
// the classes are stored in the shared state by span type and recorded for later initialisations
// of the module.
py::list texts(const std::vector<std::string>& items) {
  py::list result;
  for (const auto& item : items) result.append(text_of_utf8(item));
  return result;
}

}  // namespace

// The order of the bindings follows inheritance: DefinitionSpan has to be registered before
// FunctionSpan and ClassSpan, which name it as their base.
void detail::bind_definition_spans(py::module_& m) {
  py::class_<DefinitionSpan, ScopeSpan, std::shared_ptr<DefinitionSpan>> definition(m, "DefinitionSpan");
  definition
      .def(py::init([](py::handle lines) { return std::make_shared<DefinitionSpan>(lines_from(lines)); }),
           py::arg("lines"))
      .def_property_readonly("decorator_lines",
                             [](const DefinitionSpan& s) { return lines_to_list(s.decorator_lines()); })
      .def_property_readonly("decorators",
                             [](const DefinitionSpan& s) { return text_of_utf8(s.decorators()); });

  py::class_<FunctionSpan, DefinitionSpan, std::shared_ptr<FunctionSpan>> function(m, "FunctionSpan");
  // Both argument lists are copied on read, so `span.args.append("x")` changes nothing; assign a
  // whole list. The setters take a sequence of strings, and pybind11 refuses a bare string rather
  // than splitting it into characters.
  function
      .def(py::init([](py::handle lines) { return std::make_shared<FunctionSpan>(lines_from(lines)); }),
           py::arg("lines"))
      .def_property(
          "args", [](const FunctionSpan& s) { return texts(s.args); },
          [](FunctionSpan& s, std::vector<std::string> v) { s.args = std::move(v); })
      .def_property(
          "kwonly_args", [](const FunctionSpan& s) { return texts(s.kwonly_args); },
          [](FunctionSpan& s, std::vector<std::string> v) { s.kwonly_args = std::move(v); });
  def_optional_text(function, "kwarg", &FunctionSpan::kwarg);

  // Adds only a constructor; the decorator properties and everything about scopes are inherited.
  py::class_<ClassSpan, DefinitionSpan, std::shared_ptr<ClassSpan>> class_span(m, "ClassSpan");
  class_span.def(
      py::init([](py::handle lines) { return std::make_shared<ClassSpan>(lines_from(lines)); }),
      py::arg("lines"));
  // Derives from ScopeSpan directly, so a module span has no decorator properties.
  py::class_<ModuleSpan, ScopeSpan, std::shared_ptr<ModuleSpan>> module_span(m, "ModuleSpan");
  module_span.def(
      py::init([](py::handle lines) { return std::make_shared<ModuleSpan>(lines_from(lines)); }),
      py::arg("lines"));

  // A lambda is a node span, not a scope span, so it has none of the body and header properties.
  // Its `source` and `body_source` are stored texts that can be set, whereas ScopeSpan has
  // read-only properties of the same names that call methods.
  py::class_<LambdaSpan, NodeSpan, std::shared_ptr<LambdaSpan>> lambda(m, "LambdaSpan");
  lambda
      .def(py::init([](py::handle lines) { return std::make_shared<LambdaSpan>(lines_from(lines)); }),
           py::arg("lines"));
  def_optional_text(lambda, "source", &LambdaSpan::source);
  def_optional_text(lambda, "body_source", &LambdaSpan::body_source);

  // span_class looks classes up by these same indexes, so a new span type needs its own slot here
  // as well as its binding.
  state().span_classes[static_cast<int>(SpanType::Definition)] = definition;
  state().span_classes[static_cast<int>(SpanType::Function)] = function;
  state().span_classes[static_cast<int>(SpanType::Class)] = class_span;
  state().span_classes[static_cast<int>(SpanType::Module)] = module_span;
  state().span_classes[static_cast<int>(SpanType::Lambda)] = lambda;
  // Recording is separate from the slots above: it is what lets a second initialisation put these
  // classes into the new module without binding them again.
  for (py::handle cls : {py::handle(definition), py::handle(function), py::handle(class_span),
                         py::handle(module_span), py::handle(lambda)}) {
    record_bound_class(cls);
  }
}

}  // namespace vessik::source_model
