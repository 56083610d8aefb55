// Steps, the units of work of a compilation, and the pass runner `Stagework`
// that threads a program through a tuple of steps: validations may be skipped,
// optimizations may be skipped or enforced and otherwise fail with a warning
// only (unless memory ran out), plain steps always run.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

namespace {

// Text or none; text must be exactly of the host's text type.
py::object require_optional_str(py::handle value, const char* arg_name) {
    if (value.is_none()) return py::none();
    return pyhost::require_str(value, arg_name);
}

// ---------------------------------------------------------------------------
// Steps

py::object define_step(py::module_& m) {
    pyhost::ClassDef step(m, "Step", py::make_tuple(pyhost::import_attr("abc", "ABC")));
    step.init(
        [](py::object self, py::object name) {
            py::object checked = require_optional_str(name, "name");
            // Without a name a step is called after its own most-derived class.
            if (checked.is_none()) checked = py::type::handle_of(self).attr("__name__");
            pyhost::set_field(self, "name", checked);
        },
        py::arg("name") = py::none());
    step.abstract_method("__call__", [](py::object, py::object) {}, py::arg("program"));
    return step.finish();
}

// `Validation` and `Optimization` only mark the kind of a step.
py::object define_step_kind(py::module_& m, const char* name, const py::object& step) {
    pyhost::ClassDef kind(m, name, py::make_tuple(step, pyhost::import_attr("abc", "ABC")));
    return kind.finish();
}

void define_validation_exception(py::module_& m) {
    pyhost::ClassDef error(m, "ValidationException",
                           py::make_tuple(py::handle(PyExc_Exception)));
    error.doc("The base of the errors of validation steps: the program was refused.");
    error.finish();
}

// ---------------------------------------------------------------------------
// The pass runner

struct StepKinds {
    py::object validation;
    py::object optimization;
};

// The text of each part (as `str()` gives it), joined.
py::str join_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const py::object& part : parts) texts.append(py::str(part));
    return py::str("").attr("join")(texts);
}

// The records of a pass, each built in full before the logger sees it.
py::str starting_record(py::handle pass) {
    return join_text({py::str("Pass '"), pass.attr("name"), py::str("': starting")});
}

py::str skipping_record(py::handle pass, const char* kind, py::handle step) {
    return join_text({py::str("Pass '"), pass.attr("name"), py::str("': skipping "), py::str(kind),
                      py::str(" step '"), step.attr("name"), py::str("'")});
}

py::str failure_record(py::handle pass, py::handle optimization, const py::object& error) {
    return join_text({py::str("Pass '"), pass.attr("name"), py::str("': exception on optimization '"),
                      optimization.attr("name"), py::str("': "), error});
}

// Applies one step-selection pattern of the configuration to a step: none
// selects nothing, "all" everything, any other text is a regular expression
// matched at the start of the step's name.
py::object infer_behavior(const py::object& re_match, py::handle step, py::handle pattern) {
    py::object checked = require_optional_str(pattern, "pattern");
    if (checked.is_none()) return py::bool_(false);
    if (checked.equal(py::str("all"))) return py::bool_(true);
    return py::bool_(!re_match(checked, step.attr("name")).is_none());
}

// The decision of the configuration's pattern `field` about `step`, through
// the pass's own `_infer_behavior`.
py::object decide(py::handle self, py::handle step, const char* field) {
    py::object pattern = self.attr("_runcharter").attr(field);
    return self.attr("_infer_behavior")(step, pattern);
}

void define_decisions(pyhost::ClassDef& pass) {
    pass.method(
        "_should_skip_optimization",
        [](py::object self, py::object optimization) -> py::object {
            return decide(self, optimization, "optimizations_to_skip");
        },
        py::arg("optimization"));
    pass.method(
        "_should_skip_validation",
        [](py::object self, py::object validation) -> py::object {
            return decide(self, validation, "validations_to_skip");
        },
        py::arg("validation"));
    pass.method(
        "_should_enforce_optimization",
        [](py::object self, py::object optimization) -> py::object {
            return decide(self, optimization, "optimizations_to_enforce");
        },
        py::arg("optimization"));
    py::object re_match = pyhost::import_attr("re", "match");
    pass.static_method(
        "_infer_behavior",
        [re_match](py::object step, py::object pattern) -> py::object {
            return infer_behavior(re_match, step, pattern);
        },
        py::arg("step"), py::arg("pattern"));
}

py::object run_pass(const StepKinds& kinds, py::handle logger, py::object self, py::object program) {
    pyhost::log(logger, pyhost::DEBUG, starting_record(self));
    py::object current = std::move(program);
    py::object steps = self.attr("steps");
    for (py::handle item : steps) {
        py::object step = py::reinterpret_borrow<py::object>(item);
        // A step of both kinds counts as a validation.
        if (py::isinstance(step, kinds.validation)) {
            self.attr("_run_validation")(current, step);
        } else if (py::isinstance(step, kinds.optimization)) {
            current = self.attr("_run_optimization")(current, step);
        } else {
            current = step(current);
        }
    }
    return current;
}

void run_validation(py::handle logger, py::object self, py::object current_program,
                    py::object validation) {
    if (pyhost::is_true(self.attr("_should_skip_validation")(validation))) {
        pyhost::log(logger, pyhost::DEBUG, skipping_record(self, "validation", validation));
        return;
    }
    // A validation reports through its errors only; what it returns is dropped.
    validation(current_program);
}

py::object run_optimization(py::handle logger, py::object self, py::object current_program,
                            py::object optimization) {
    // Outside the error handling: a faulty skip pattern leaves the pass.
    if (pyhost::is_true(self.attr("_should_skip_optimization")(optimization))) {
        pyhost::log(logger, pyhost::DEBUG, skipping_record(self, "optimization", optimization));
        return current_program;
    }
    return pyhost::catch_exception(
        [&]() -> py::object { return optimization(current_program); },
        [&](py::error_already_set& error) -> py::object {
            // Running out of memory is no optimization that does not apply: it
            // leaves the pass as it is, whatever the configuration enforces.
            if (error.matches(PyExc_MemoryError)) throw;
            // The step's own error object leaves the pass, neither wrapped nor copied.
            if (pyhost::is_true(self.attr("_should_enforce_optimization")(optimization))) throw;
            pyhost::log(logger, pyhost::WARNING, failure_record(self, optimization, error.value()));
            // Whatever the step rewrote in place before failing stays rewritten.
            return current_program;
        });
}

void define_stagework(py::module_& m, const py::object& step, const StepKinds& kinds) {
    py::object logger = m.attr("logger");
    pyhost::ClassDef pass(m, "Stagework", py::make_tuple(step));
    pass.init(
        [step](py::object self, py::object steps, py::object runcharter, py::object name) {
            py::tuple checked_steps = pyhost::require_tuple(steps, "steps");
            require_optional_str(name, "name");
            pyhost::set_field(self, "steps", checked_steps);
            pyhost::set_field(self, "_runcharter", runcharter);
            step.attr("__init__")(self, name);
        },
        py::arg("steps"), py::arg("runcharter"), py::arg("name") = py::none());
    define_decisions(pass);
    pass.method(
        "__call__",
        [kinds, logger](py::object self, py::object program) -> py::object {
            // The program may have lowered the stack limit since the last run.
            pyhost::read_stack_limit_in_force();
            // Passes may be nested as each other's steps, to any depth.
            pyhost::RecursionGuard guard(" while running a pass");
            return run_pass(kinds, logger, std::move(self), std::move(program));
        },
        py::arg("program"));
    pass.method(
        "_run_optimization",
        [logger](py::object self, py::object current_program, py::object optimization) -> py::object {
            return run_optimization(logger, std::move(self), std::move(current_program),
                                    std::move(optimization));
        },
        py::arg("current_program"), py::arg("optimization"));
    pass.method(
        "_run_validation",
        [logger](py::object self, py::object current_program, py::object validation) {
            run_validation(logger, std::move(self), std::move(current_program),
                           std::move(validation));
        },
        py::arg("current_program"), py::arg("validation"));
    pass.finish();
}

}  // namespace

PYBIND11_MODULE(stagework, m) {
    // The configuration and the program forms the passes work with.
    py::module_::import("orvane.configurations.runcharter");
    py::module_::import("orvane.programs");
    m.attr("logger") = pyhost::get_logger("orvane.passes.stagework");

    py::object step = define_step(m);
    StepKinds kinds{define_step_kind(m, "Validation", step),
                    define_step_kind(m, "Optimization", step)};
    define_validation_exception(m);
    define_stagework(m, step, kinds);
}
