#include "vessik/integrations/django_plugin.h"

#include <cstdlib>
#include <string>

#include "vessik/base/engine_state.h"
#include "vessik/base/product.h"
#include "vessik/diagnostics/log.h"
#include "vessik/frames/frame_names.h"
#include "vessik/integrations/page_reload.h"
#include "vessik/integrations/plugin.h"
#include "vessik/pyutil.h"
#include "vessik/support/stderr_filter.h"

namespace vessik::integrations::django_plugin {

namespace {

namespace runtime_utils = support::runtime_utils;

constexpr double kStartReloadDelay = 2.0;
constexpr const char* kManagementModule = "django.core.management";
// What the plug-in has installed, once each.
constexpr const char* kRunserverPatched = "_runserver_patched";
constexpr const char* kLoaderWrapped = "_command_loader_wrapped";
// The program is a Django project only while this variable names its settings.
constexpr const char* kSettingsVariable = "DJANGO_SETTINGS_MODULE";

py::object runserver_command() { return framework_module(kRunserverModule).attr("Command"); }

// The port of `runserver [addrport]`: the last ":"-separated part of the address-and-port text,
// or the command's default port; none when that part is not a number (the command reports it).
py::object server_port_of(const py::kwargs& options) {
  py::object addrport = options.contains("addrport") ? py::object(options["addrport"]) : py::none();
  if (!truthy(addrport)) addrport = runserver_command().attr("default_port");
  py::object last = py::str(addrport).attr("rsplit")(":", 1)[py::int_(-1)];
  if (!truthy(last.attr("isdigit")())) return py::none();
  return py::int_(last);
}

}  // namespace

namespace detail {

void plugin_patch_runserver_handle(py::object self) {
  py::object command = runserver_command();
  py::object previous = command.attr("handle");
  py::object replacement = as_method(py::cpp_function(
      [self, previous](py::object command_object, py::args args, py::kwargs options) {
        page_reload::engine_step(self, [&] { self.attr("server_port") = server_port_of(options); });
        // Django's autoreloader would run the program again in a new process, outside the engine.
        options["use_reloader"] = false;
        runtime_utils::PatchedCall patched;
        return previous(command_object, *args, **options);
      }));
  runtime_utils::patch(command, py::str("handle"), replacement);
}

void plugin_patch_get_handler(py::object self) {
  py::object command = runserver_command();
  py::object previous = command.attr("get_handler");
  py::object replacement = as_method(py::cpp_function(
      [self, previous](py::object command_object, py::args args, py::kwargs options) {
        py::object port = self.attr("server_port");
        if (truthy(port)) {
          page_reload::start_page_reloads(
              self, [&] { return port; }, kStartReloadDelay);
        } else {
          log_info(self, "No server port: starting the server without page reloads");
        }
        runtime_utils::PatchedCall patched;
        return previous(command_object, *args, **options);
      }));
  runtime_utils::patch(command, py::str("get_handler"), replacement);
}

}  // namespace detail

namespace {

void patch_runserver_once(py::handle self) {
  if (step_done(self, kRunserverPatched)) return;
  self.attr(kRunserverPatched) = true;
  self.attr("patch_runserver_handle")();
  self.attr("patch_get_handler")();
}

// Django loads its commands with import_module, which no import statement reports: after each
// command is loaded the plug-in looks for the runserver module itself.
void wrap_command_loader_once(py::object self) {
  if (step_done(self, kLoaderWrapped)) return;
  // The module may be reported while it is still being imported, before it defines the loader.
  py::object management = loaded_module(kManagementModule);
  py::object previous = attr_or_none(management, "load_command_class");
  if (previous.is_none()) return;
  self.attr(kLoaderWrapped) = true;
  py::object wrapper = py::cpp_function([self, previous](py::args args, py::kwargs kwargs) {
    py::object command = previous(*args, **kwargs);
    page_reload::engine_step(self, [&] {
      py::object runserver = loaded_module(kRunserverModule);
      if (!attr_or_none(runserver, "Command").is_none()) patch_runserver_once(self);
    });
    return command;
  });
  runtime_utils::patch(management, py::str("load_command_class"), wrapper);
}

}  // namespace

void detail::plugin_on_module_loaded(py::object self, py::object module) {
  if (truthy(self.attr("is_module")(module, kRunserverModule))) patch_runserver_once(self);
  wrap_command_loader_once(self);
}

namespace {

// A response of the handler gets the script when it is a whole, unencoded HTML document.
void inject_into_response(py::handle refresher, py::handle response) {
  py::object content_type = response.attr("get")("content-type");
  if (!PyUnicode_Check(content_type.ptr()) ||
      !truthy(content_type.attr("__contains__")("text/html"))) {
    return;
  }
  if (truthy(attr_or_none(response, "streaming"))) return;
  py::object encoding = response.attr("get")("content-encoding");
  if (truthy(encoding) && !equal(py::str(encoding).attr("lower")(), py::str("identity"))) return;
  py::object body =
      page_reload::injected_body(refresher, response.attr("content"), response.attr("charset"));
  if (body.is_none()) return;
  response.attr("content") = body;
  response.attr("__setitem__")("Content-Length", py::str(py::int_(py::len(body))));
}

}  // namespace

void detail::plugin_install_injection(py::object self) {
  if (step_done(self, page_reload::kInjectionInstalled)) return;
  page_reload::install_injection(self);
  py::object handler_class = framework_module("django.core.handlers.base").attr("BaseHandler");
  py::object previous = handler_class.attr("get_response");
  handler_class.attr("get_response") = as_method(py::cpp_function(
      [self, previous](py::object handler, py::object request) {
        py::object response = previous(handler, request);
        py::object refresher = self.attr("page_refresher");
        if (refresher.is_none()) return response;
        // The page script never turns a valid response into an error.
        try {
          inject_into_response(refresher, response);
        } catch (py::error_already_set& error) {
          if (!error.matches(PyExc_Exception)) throw;
          diagnostics::log(diagnostics::Level::Debug, "(Django) No page script in this response");
        }
        return response;
      },
      py::arg("handler"), py::arg("request")));
  self.attr(page_reload::kInjectionInstalled) = true;
}

namespace {

// Django's autoreloader, which the plug-in switches off, has the cached template loaders (in use
// without DEBUG) forget their templates when a template changes: the plug-in does it instead.
void forget_templates() {
  py::object autoreload = loaded_module("django.template.autoreload");
  if (!autoreload.is_none()) autoreload.attr("reset_loaders")();
}

// ---- The transaction guard

py::object transaction_module() {
  py::object transaction = framework_module("django.db.transaction");
  if (transaction.is_none()) {
    py::object error = borrow(PyExc_ImportError);
    raise(error("django.db.transaction cannot be imported"));
  }
  return transaction;
}

}  // namespace

namespace detail {

State& state() { return base::engine_state<State>(); }

// Only in a Django project: with its settings variable set.
bool plugin_takes_function_mementos(py::object) {
  const char* settings = std::getenv(kSettingsVariable);
  return settings && *settings;
}

py::object plugin_create_function_memento(py::object self) {
  if (!plugin_takes_function_mementos(self)) return py::none();
  if (!truthy(self.attr("frame_has_breakpoint")())) return py::none();
  py::object guard = py::none();
  database_step("(Django) Couldn't open a transaction", base::kSavepointOpenNotice,
                [&] { guard = borrow(state().guard)(self); });
  return guard;
}

void plugin_on_other_file_modified(py::object self, py::object) {
  page_reload::on_template_changed(self, &forget_templates);
}

}  // namespace detail

void TransactionGuard::post_init() {
  diagnostics::log(diagnostics::Level::Info, "Creating memento");
  atomic_block = transaction_module().attr("atomic")();
  atomic_block.attr("__enter__")();
}

void TransactionGuard::leave_block(bool rollback, const char* message) {
  diagnostics::log(diagnostics::Level::Info, message);
  if (closed) return;
  closed = true;
  auto leave = [&] { atomic_block.attr("__exit__")(py::none(), py::none(), py::none()); };
  if (!rollback) {
    database_step("(Django) Couldn't commit the transaction", base::kSavepointCommitNotice, leave);
    return;
  }
  constexpr const char* kRollbackFailed = "(Django) Couldn't roll the transaction back";
  database_step(kRollbackFailed, base::kSavepointRollbackNotice,
                [&] { transaction_module().attr("set_rollback")(true); });
  database_step(kRollbackFailed, base::kSavepointRollbackNotice, leave);
}

int TransactionGuard::traverse(visitproc visit, void* arg) const {
  if (int error = objects::visit_ref(plugin, visit, arg)) return error;
  if (int error = objects::visit_ref(atomic_block, visit, arg)) return error;
  return PyRecord::traverse(visit, arg);
}

void TransactionGuard::clear_references() {
  plugin = py::none();
  atomic_block = py::none();
  PyRecord::clear_references();
}

}  // namespace vessik::integrations::django_plugin
