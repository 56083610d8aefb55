// The entry point of the library: a `Compiler` built on a hardware description
// compiles OpenQASM 3 source text into a VEXA program through the parsing, the
// code-resolving and the generation passes, logs the life of compilers,
// compilations and passes, and returns an immutable `CompilationResult`.
// Compilations run one at a time in the process (see `CompilationTurn`).
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "pyhost/pyhost.hpp"

namespace py = pybind11;

using namespace pyhost::literals;

namespace {

// --- what the compiler uses of other modules ------------------------------------------

struct Imports {
    py::object runcharter = pyhost::import_attr("orvane.configurations.runcharter", "Runcharter");
    py::object rigsheet = pyhost::import_attr("orvane.configurations.rigsheet", "Rigsheet");
    py::object textual_program = pyhost::import_attr("orvane.programs", "TextualProgram");
    py::object openqasm_program = pyhost::import_attr("orvane.programs", "OpenQasmProgram");
    py::object vexa1_program = pyhost::import_attr("orvane.programs", "Vexa1Program");
    py::object gate_signature =
        pyhost::import_attr("orvane.passes.code_resolving.unfurler", "GateSignature");
    py::object parsing_pass = pyhost::import_attr("orvane.passes.parsing", "ParsingPass");
    py::object code_resolving_pass =
        pyhost::import_attr("orvane.passes.code_resolving", "CodeResolvingPass");
    py::object generation_pass =
        pyhost::import_attr("orvane.passes.code_generation", "Vexa1GenerationPass");
    py::object uuid4 = pyhost::import_attr("uuid", "uuid4");
    py::object datetime = pyhost::import_attr("datetime", "datetime");
};

// The local wall clock, without time zone.
py::object now(const Imports& imports) { return imports.datetime.attr("now")(); }

// The text form of each part (as `str()` gives it), joined: log records and
// messages are built in full before they are used.
py::str join_text(std::initializer_list<py::object> parts) {
    py::list texts;
    for (const py::object& part : parts) texts.append(pyhost::text_of(part));
    return py::str("").attr("join")(texts);
}

// --- records and the error ------------------------------------------------------------

constexpr const char* METADATA_DOC =
    "The identity of a compiler, shared by all its results: its uuid, name,\n"
    "creation_time and rigsheet, as they were when it was built.";

constexpr const char* RESULT_DOC =
    "What one compilation made; immutable.\n"
    "\n"
    "result_program: the generated Vexa1Program. Its dsl_program is the SDK\n"
    "    program; inputs and outputs name the input and output variables in\n"
    "    declaration order.\n"
    "compiler_metadata: the compiler's CompilerMetadata.\n"
    "uuid, name: the compilation's own uuid and its compilation_name.\n"
    "flags: the Runcharter used, as the dictionary of Runcharter.to_dict().\n"
    "start_time, running_duration: when the compilation started (local time)\n"
    "    and how long it took.\n"
    "source_code: the text given to compile; version: the package version.";

void define_records(py::module_& m) {
    pyhost::ClassDef::record(m, "CompilerMetadata",
                             {{"uuid"}, {"name"}, {"creation_time"}, {"rigsheet"}}, /*frozen=*/true)
        .doc(METADATA_DOC)
        .finish();
    pyhost::ClassDef::record(m, "CompilationResult",
                             {{"compiler_metadata"},
                              {"uuid"},
                              {"name"},
                              {"flags"},
                              {"start_time"},
                              {"running_duration"},
                              {"source_code"},
                              {"result_program"},
                              {"version"}},
                             /*frozen=*/true)
        .doc(RESULT_DOC)
        .finish();
}

// Raised with the text of the failing pass; the pass's error is its cause.
void define_compilation_exception(py::module_& m) {
    pyhost::ClassDef(m, "CompilationException", py::make_tuple(py::handle(PyExc_Exception)))
        .doc("A pass failed. The text names the pass (Pass \"ParsingPass\" failed.), and\n"
             "__cause__ is the pass's own error. Its class and text say what was refused,\n"
             "naming the variable, register, type, gate or operation concerned; most such\n"
             "errors carry no position in the source. Those that keep the refused\n"
             "syntax-tree node as their `node` attribute, such as a name declared again,\n"
             "a name never declared, a node of a kind not supported or a gate without a\n"
             "definition, locate it by the node's span when it has one (start_line counts\n"
             "from 1, start_column from 0). A main source that does not parse gives\n"
             "GrammarParserException, whose own __cause__ is the parser's error; for a\n"
             "syntax error its text gives the line and column where the parser stopped\n"
             "(both from 1) and what it met there, then the source line with a caret\n"
             "under that column. An included file that does not parse gives the\n"
             "parser's error itself, with a note that names the file and gives the same\n"
             "place. For a statement out of place, such as a 'break' outside a loop, the\n"
             "parser's error itself begins with the place (L3:C0: ..., the column from 0).")
        .finish();
}

// `Flags`: the configuration as a dictionary, the shape of `Runcharter.to_dict()`.
void define_flags(py::module_& m) {
    py::object any = pyhost::import_attr("typing", "Any");
    py::object flags = pyhost::builtin(PyDict_Type)[py::make_tuple(pyhost::builtin(PyUnicode_Type), any)];
    m.attr("Flags") = flags;
}

// --- construction ---------------------------------------------------------------------

void require_rigsheet(const Imports& imports, py::handle rigsheet) {
    if (py::isinstance(rigsheet, imports.rigsheet)) return;
    pyhost::raise_type_error(join_text({py::str("rigsheet should be an instance of "),
                                        imports.rigsheet.attr("__name__"), py::str(", got "),
                                        py::type::of(rigsheet)}));
}

void init_compiler(const Imports& imports, const py::object& metadata_class, py::handle logger,
                   py::object self, py::object rigsheet, py::object name) {
    pyhost::require_str(name, "name");
    require_rigsheet(imports, rigsheet);
    py::object uuid = imports.uuid4();
    py::object creation_time = now(imports);
    pyhost::set_field(self, "uuid", uuid);
    pyhost::set_field(self, "name", name);
    pyhost::set_field(self, "creation_time", creation_time);
    pyhost::log(logger, pyhost::INFO,
                join_text({py::str("Compiler '"), name, py::str("' initialized, with uuid "), uuid}));
    pyhost::set_field(self, "_rigsheet", rigsheet);
    pyhost::set_field(self, "_metadata", metadata_class(uuid, name, creation_time, rigsheet));
}

// --- running passes -------------------------------------------------------------------

// One pass over `program`: timed and logged; any error of the `Exception`
// kind that its call raises becomes a `CompilationException` caused by it.
py::object run_pass(const Imports& imports, const py::object& compilation_exception,
                    py::handle logger, py::handle pass, py::object program) {
    py::object start = now(imports);
    pyhost::log(logger, pyhost::DEBUG,
                join_text({py::str("Running pass '"), pass.attr("name"), py::str("', started at "), start}));
    py::object result = pyhost::catch_exception(
        [&]() -> py::object { return pass(program); },
        [&](py::error_already_set& error) -> py::object {
            py::str text = join_text({py::str("Pass \""), pass.attr("name"), py::str("\" failed.")});
            pyhost::raise_from(compilation_exception(text), error.value());
        });
    py::object duration = now(imports) - start;
    pyhost::log(logger, pyhost::DEBUG,
                join_text({py::str("Finished pass successfully '"), pass.attr("name"),
                           py::str("', took "), duration}));
    return result;
}

py::object run_passes(const Imports& imports, const py::object& compilation_exception,
                      py::handle logger, py::object program, py::object passes) {
    py::tuple checked = pyhost::require_tuple(passes, "passes");
    for (py::handle pass : checked) {
        program = run_pass(imports, compilation_exception, logger, pass, std::move(program));
    }
    return program;
}

// One signature per operation name registered in the hardware description.
py::object infer_built_in_gates(const Imports& imports, py::object self) {
    py::set gates;
    py::object deedbook = self.attr("_rigsheet").attr("quantum_deedbook");
    for (py::handle identifier : deedbook.attr("available_identifiers")) {
        gates.add(imports.gate_signature(identifier.attr("name")));
    }
    return std::move(gates);
}

py::object build_passes(const Imports& imports, py::object self, py::object runcharter) {
    py::object parsing = imports.parsing_pass(runcharter);
    py::object built_in_gates = self.attr("_infer_built_in_gates")();
    py::object code_resolving = imports.code_resolving_pass(runcharter, built_in_gates);
    return py::make_tuple(parsing, code_resolving);
}

py::object embed(const Imports& imports, py::object self, py::object program, py::object runcharter,
                 py::object inputs) {
    py::object generation = imports.generation_pass(self.attr("_rigsheet"), runcharter, inputs);
    return self.attr("_run_passes")(program, py::make_tuple(generation));
}

// --- one compilation at a time -------------------------------------------------------

// Holds a re-entrant lock of the host (`threading.RLock`) for its lifetime.
// Waiting for it releases the GIL, and an interrupt that arrives while this
// thread waits is raised here, with nothing held.
//
// Its methods are called without making a bound method: the release comes
// right after the collector resumes, and a container allocated there would
// start at once, inside the compilation, the collection that the pause held
// back, instead of at the caller's next allocation.
//
// Releasing throws nothing, since it runs in a destructor, also while an
// exception unwinds: the release calls the host directly (no C++ error to
// build, which could itself fail when memory runs out), with any host error
// being reported meanwhile set aside, and a failed release is reported as the
// host reports an error it cannot raise. Its name is made before the lock is
// taken, so that nothing is allocated on the way out.
class LockHold {
public:
    explicit LockHold(py::object lock) : lock_(std::move(lock)), release_("release"_name) {
        if (!call("acquire"_name)) throw py::error_already_set();
    }
    ~LockHold() {
        py::error_scope pending;
        if (!call(release_)) PyErr_WriteUnraisable(lock_.ptr());
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object call(py::handle method) {
        return py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(lock_.ptr(), method.ptr()));
    }

    py::object lock_;
    py::handle release_;
};

// The SDK records into one program scope per process, so compilations in two
// threads would record into each other's programs. A compilation holds the
// process-wide lock for its whole run: threads take turns, and a compilation
// that an operation callable starts, in the thread that holds the lock, runs
// inside the outer one as it always did.
//
// The collector is paused only once the lock is held, and resumed before it
// is released: pauses then nest strictly, the outermost one restores the
// state it found, and the inner ones (which find the collector paused)
// restore nothing. A pause taken before waiting would find the collector
// paused by the running compilation, and so would run with it on once that
// compilation had resumed it.
class CompilationTurn {
public:
    explicit CompilationTurn(py::object lock) : hold_(std::move(lock)) {}

private:
    // Members are built in this order and destroyed in the reverse order.
    LockHold hold_;
    // A compilation builds and rewrites one large tree; the collector is
    // paused meanwhile and restored as it was, whatever the outcome.
    pyhost::CollectorPause collector_pause_;
};

// --- one compilation ------------------------------------------------------------------

struct CompileArguments {
    py::object code;
    py::object compilation_name;
    py::object inputs;
    py::object runcharter;
};

py::object compile(const Imports& imports, const py::object& result_class, py::handle logger,
                   const py::object& lock, py::object self, const CompileArguments& arguments) {
    pyhost::require_str(arguments.code, "code");
    pyhost::require_str(arguments.compilation_name, "compilation_name");
    // Taken before the start record, so that the records, the start time and
    // the duration describe the compilation's own run, not its wait.
    CompilationTurn turn(lock);
    py::object uuid = imports.uuid4();
    pyhost::log(logger, pyhost::INFO,
                join_text({py::str("Compilation '"), arguments.compilation_name,
                           py::str("' started, with uuid "), uuid}));
    py::object start_time = now(imports);
    // Only a configuration that tests false is replaced; a Runcharter always tests true.
    py::object runcharter = pyhost::is_true(arguments.runcharter) ? arguments.runcharter
                                                                  : imports.runcharter();

    py::object source = imports.textual_program(arguments.code);
    py::object passes = self.attr("_build_passes")(runcharter);
    py::object resolved = self.attr("_run_passes")(source, passes);
    pyhost::assert_that([&] { return py::isinstance(resolved, imports.openqasm_program); });
    py::object generated = self.attr("_embed")(resolved, runcharter, arguments.inputs);
    pyhost::assert_that([&] { return py::isinstance(generated, imports.vexa1_program); });
    pyhost::log(logger, pyhost::INFO,
                join_text({py::str("Compilation '"), arguments.compilation_name, py::str("' ended")}));

    // Taken in this order, so that the duration covers the end record and the flags.
    py::object metadata = self.attr("_metadata");
    py::object flags = runcharter.attr("to_dict")();
    py::object running_duration = now(imports) - start_time;
    py::object version = self.attr("version");
    return result_class(metadata, uuid, arguments.compilation_name, flags, start_time,
                        running_duration, arguments.code, generated, version);
}

// --- the compiler ---------------------------------------------------------------------

constexpr const char* MODULE_DOC =
    "The entry point of orvane: a Compiler built on a Rigsheet compiles OpenQASM 3\n"
    "source text into a VEXA program recorded through the pulse SDK.\n"
    "\n"
    "Flags, the type of CompilationResult.flags, is dict[str, Any]: the fields of\n"
    "the Runcharter used, by name, as Runcharter.to_dict() gives them.";

constexpr const char* COMPILER_DOC =
    "Compiles OpenQASM 3 source text into a VEXA program for one machine.\n"
    "\n"
    "rigsheet: the Rigsheet that describes the machine.\n"
    "name: names the compiler in log records and results.\n"
    "A compiler keeps nothing of past compilations; call compile as often as\n"
    "needed.\n"
    "\n"
    "Compilations run one at a time in the process, since the pulse SDK records\n"
    "into one program scope per process: compile called in another thread waits\n"
    "until the running compilation ends, so an operation callable must not wait\n"
    "for a compilation in another thread. It may itself compile in its own\n"
    "thread; that compilation records into the program being made.\n"
    "\n"
    "Records go to the logger 'orvane.compiler': compilations at INFO, passes at\n"
    "DEBUG.";

constexpr const char* COMPILE_DOC =
    "Compiles code, OpenQASM 3 source text, and returns a CompilationResult.\n"
    "The generated VEXA program is result.result_program.dsl_program, the SDK's\n"
    "program; see help(CompilationResult) for the rest of the result.\n"
    "\n"
    "compilation_name: names the compilation in log records and in the result.\n"
    "inputs: a mapping from variable name to value, in the shape of the variable.\n"
    "    A scalar takes a plain number or truth value, or an SDK scalar\n"
    "    expression. An array or a bit register takes a sequence of numbers (a\n"
    "    list, a tuple, a range, ...) exactly as many as it holds, an SDK array of\n"
    "    its size (compiling inside the caller's program scope), or one number: a\n"
    "    bit register takes its bits, an array of bool its truth value in every\n"
    "    cell, any other array the number in every cell. Anything else (a set, a\n"
    "    mapping, an iterator, text, a sequence for a scalar) is refused, naming\n"
    "    the input. The declared variable of that name, whatever its kind, is\n"
    "    declared without a stream and assigned the value. A key that names no\n"
    "    variable of the program is ignored: a misspelled \"shot\" for an input\n"
    "    shots compiles, and shots is then read from its stream.\n"
    "    An input variable without a value is read from an input stream named\n"
    "    after it, and an output variable without one is saved to a result\n"
    "    stream. Inside a program scope that the caller opened there are no\n"
    "    streams: an input without a value fails with MissingInputException.\n"
    "runcharter: the Runcharter to compile with; None compiles with the defaults.\n"
    "\n"
    "A pass that fails raises CompilationException, whose text names the pass and\n"
    "whose __cause__ is the pass's own error. An error while the passes are built\n"
    "(for example by a broken hardware description) arrives unwrapped.";

void define_compiler(py::module_& m) {
    Imports imports;
    py::object logger = m.attr("logger");
    py::object metadata_class = m.attr("CompilerMetadata");
    py::object result_class = m.attr("CompilationResult");
    py::object compilation_exception = m.attr("CompilationException");
    py::object lock = pyhost::import_attr("threading", "RLock")();

    pyhost::ClassDef compiler(m, "Compiler");
    compiler.doc(COMPILER_DOC);
    compiler.attr("version", pyhost::import_attr("orvane.version", "__version__"));
    compiler.init(
        [=](py::object self, py::object rigsheet, py::object name) {
            init_compiler(imports, metadata_class, logger, std::move(self), std::move(rigsheet),
                          std::move(name));
        },
        py::arg("rigsheet"), py::arg("name") = py::str("Compiler"));
    compiler.method(
        "compile",
        [=](py::object self, py::object code, py::object compilation_name, py::object inputs,
            py::object runcharter) -> py::object {
            return compile(imports, result_class, logger, lock, std::move(self),
                           {std::move(code), std::move(compilation_name), std::move(inputs),
                            std::move(runcharter)});
        },
        py::arg("code"), py::arg("compilation_name") = py::str("compilation"),
        py::arg("inputs") = py::none(), py::arg("runcharter") = py::none(), COMPILE_DOC);
    compiler.method(
        "_build_passes",
        [=](py::object self, py::object runcharter) -> py::object {
            return build_passes(imports, std::move(self), std::move(runcharter));
        },
        py::arg("runcharter"));
    compiler.method("_infer_built_in_gates", [=](py::object self) -> py::object {
        return infer_built_in_gates(imports, std::move(self));
    });
    compiler.method(
        "_embed",
        [=](py::object self, py::object program, py::object runcharter, py::object inputs) -> py::object {
            return embed(imports, std::move(self), std::move(program), std::move(runcharter),
                         std::move(inputs));
        },
        py::arg("program"), py::arg("runcharter"), py::arg("inputs") = py::none());
    compiler.method(
        "_run_passes",
        [=](py::object, py::object program, py::object passes) -> py::object {
            return run_passes(imports, compilation_exception, logger, std::move(program),
                              std::move(passes));
        },
        py::arg("program"), py::arg("passes"));
    compiler.finish();
}

}  // namespace

PYBIND11_MODULE(compiler, m) {
    m.doc() = MODULE_DOC;
    // The modules whose classes the compiler builds on; the SDK's type hints
    // describe the values that flow through it.
    py::module_::import("orvane.passes.stagework");
    py::module_::import("stravo.vexa.type_hints");
    m.attr("logger") = pyhost::get_logger("orvane.compiler");

    define_flags(m);
    define_records(m);
    define_compilation_exception(m);
    define_compiler(m);
}
