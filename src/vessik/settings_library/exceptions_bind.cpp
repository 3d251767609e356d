// The settings library's exception classes and the module's initialisation. The classes derive
// from Exception, so they are Python classes made at init; their accessors are in exceptions.cpp.
#include <string>

#include "vessik/pyclass.h"
#include "vessik/pyutil.h"
#include "vessik/settings_library/exceptions.h"

namespace vessik::settings_library::exceptions {

namespace {

using detail::state;

// Works like Python's str(), so None becomes "None"; an exception raised by the value's own
// __str__ propagates out of the error's constructor.
std::string text(py::handle value) { return py::str(value); }

// Every error passes its message to the base exception as its one argument.
void init_base(py::handle cls, py::handle self, const std::string& message) {
  // The lookup starts after cls, so each constructor must pass its own class and not the type of
  // self: with the latter, an instance of a subclass would find the same constructor again and
  // recurse. Setting the message as the one argument also makes str(error) return it, whatever
  // arguments the constructor was given.
  super_of(cls, self).attr("__init__")(py::str(message));
}

}  // namespace

// AmbrelError has to be made first, because each later class reads it from the state as its base
// while being built.
void init(py::module_& m) {
  // PyExc_Exception is a borrowed reference; reinterpret_borrow takes a count of its own, which
  // this local gives back at the end.
  py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
  // It has no constructor of its own, so it can be raised directly with a message, as environ_init
  // does for a missing name.
  state().ambrel_error_class =
      PyClass(m, "AmbrelError", py::make_tuple(exception)).build().release();

  // environ_errors passes the environment name here, not the dotted path: a second leaf that maps
  // to APP_PORT gives: Variable "APP_PORT" is redefined.
  state().redefined_var_error_class =
      PyClass(m, "RedefinedVarError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object var_name) {
                self.attr("var_name") = var_name;
                init_base(state().redefined_var_error_class, self,
                          "Variable \"" + text(var_name) + "\" is redefined");
              },
              py::arg("var_name"))
          .build()
          .release();

  // got_type is the type that was found, not the value, and both types stay on the error as
  // objects while the message holds only their names.
  state().wrong_type_error_class =
      PyClass(m, "WrongTypeError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object var_name, py::object type_, py::object got_type) {
                self.attr("var_name") = var_name;
                self.attr("type_") = type_;
                self.attr("got_type") = got_type;
                init_base(state().wrong_type_error_class, self,
                          "Expected type \"" + type_name(type_) + "\" for var \"" + text(var_name) +
                              "\" got \"" + type_name(got_type) + "\"");
              },
              py::arg("var_name"), py::arg("type_"), py::arg("got_type"))
          .build()
          .release();

  state().no_type_error_class =
      PyClass(m, "NoTypeError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object var_name) {
                self.attr("var_name") = var_name;
                init_base(state().no_type_error_class, self,
                          "Type annotation for var \"" + text(var_name) + "\" is missing");
              },
              py::arg("var_name"))
          .build()
          .release();

  // Reports a None where a typed value is required; unlike WrongTypeError there is no found type
  // to keep.
  state().no_value_error_class =
      PyClass(m, "NoValueError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object var_name, py::object type_) {
                self.attr("var_name") = var_name;
                self.attr("type_") = type_;
                init_base(state().no_value_error_class, self,
                          "Expected value of type \"" + type_name(type_) + "\" for var \"" +
                              text(var_name) + "\" not None");
              },
              py::arg("var_name"), py::arg("type_"))
          .build()
          .release();

  // The original exception is not stored, only its repr in the message. The repr keeps the class
  // name, so an exception without arguments still shows, as in KeyError(), where its str() would
  // be empty.
  state().computed_var_error_class =
      PyClass(m, "ComputedVarError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object var_name, py::object exception) {
                self.attr("var_name") = var_name;
                init_base(state().computed_var_error_class, self,
                          "During computing \"" + text(var_name) +
                              "\" following error occured: \n" + text(py::repr(exception)));
              },
              py::arg("var_name"), py::arg("exception"))
          .build()
          .release();

  // Only var_name becomes an attribute; the parent's full name can be read from the message alone.
  state().undefined_var_error_class =
      PyClass(m, "UndefinedVarError", py::make_tuple(state().ambrel_error_class))
          .method(
              "__init__",
              [](py::object self, py::object parent_fullname, py::object var_name) {
                self.attr("var_name") = var_name;
                init_base(state().undefined_var_error_class, self,
                          "Var grup \"" + text(parent_fullname) + "\" does not have var \"" +
                              text(var_name) + "\"");
              },
              py::arg("parent_fullname"), py::arg("var_name"))
          .build()
          .release();

  py::object typing = py::module_::import("typing");
  state().validation_errors_class =
      PyClass(m, "ValidationErrors", py::make_tuple(state().ambrel_error_class))
          .annotate("errors", typing.attr("List")[state().ambrel_error_class])
          .method(
              "__init__",
              [](py::object self, py::object errors) {
                // Keeps the caller's own object, not a copy: a later change to the list shows in
                // errors but not in the message built below. The loop also iterates over it, so a
                // one-shot iterator would be used up afterwards.
                self.attr("errors") = errors;
                std::string message;
                bool first = true;
                // Joins the reprs with newlines between them, so two errors give two lines and an
                // empty list gives an empty message. The repr also escapes a newline inside a
                // message, such as the one in ComputedVarError, which keeps each of the library's
                // errors on one line.
                for (py::handle error : errors) {
                  if (!first) message += "\n";
                  first = false;
                  message += text(py::repr(error));
                }
                init_base(state().validation_errors_class, self, message);
              },
              py::arg("errors"))
          .build()
          .release();
}

}  // namespace vessik::settings_library::exceptions
