// Include splicing: every include statement at the top level of a program is
// replaced by the top-level statements of the file it names, whose own
// includes are spliced the same way, down to a configured depth. Names are
// taken as written, relative to the working directory.
//
// The splicing walks the include tree iteratively: a file that includes itself
// under a large depth limit ends in an orderly error instead of exhausting the
// stack, and the number of files spliced by one call is bounded, so that a few
// files that each include the next one twice cannot multiply without end.
#include <pybind11/pybind11.h>

#include <vector>

#include "pyhost/pyhost.hpp"
#include "pyhost/parse_failure.hpp"
#include "pyhost/source_text.hpp"

namespace py = pybind11;

namespace {

// More files than this spliced by one call is refused.
constexpr long MAX_FILES_SPLICED = 10000;

// --- errors ---------------------------------------------------------------------------

struct Errors {
    py::object parsing;
    py::object deep_inclusion;
    py::object declares_version;
};

py::object define_deep_inclusion_error(py::module_& m, const py::object& base) {
    pyhost::ClassDef error(m, "DeepInclusionError", py::make_tuple(base));
    error.doc("Included files nest deeper than Runcharter.max_inclusion_depth (a file that\n"
              "includes itself does); inclusion_files is the chain of names.");
    error.stored_fields_init({{"inclusion_files", pyhost::builtin(PyList_Type)}});
    // Only the first name follows " - "; the others stand alone on their lines.
    error.method("__str__", [](py::object self) -> py::object {
        py::str names = py::str("\n").attr("join")(self.attr("inclusion_files"));
        return py::str("Max inclusion depth reached, included files:\n - ") + names;
    });
    return error.finish();
}

Errors define_errors(py::module_& m) {
    Errors errors;
    errors.parsing = pyhost::import_attr("orvane.passes.parsing.exceptions", "ParsingException");
    errors.deep_inclusion = define_deep_inclusion_error(m, errors.parsing);
    errors.declares_version = pyhost::error_class(
        m, "IncludeFileDeclaresVersionException", errors.parsing,
        {{"filename", pyhost::builtin(PyUnicode_Type)}},
        "The included file {} declares a version, which is prohibited.", {"filename"});
    pyhost::set_doc(errors.declares_version,
                    "An included file has a version line; only the main program may have one.");
    return errors;
}

// --- reading included files -----------------------------------------------------------

struct FileAccess {
    py::object exists;
    py::object is_file;
    py::object is_dir;
    py::object open;
    py::object parse;
    py::object program_node;
    pyhost::ParseFailures failures;
};

FileAccess file_access() {
    return FileAccess{pyhost::import_attr("os.path", "exists"),
                      pyhost::import_attr("os.path", "isfile"),
                      pyhost::import_attr("os.path", "isdir"),
                      pyhost::import_attr("builtins", "open"),
                      pyhost::import_attr("openqasm3.parser", "parse"),
                      pyhost::import_attr("openqasm3.ast", "Program"),
                      pyhost::ParseFailures()};
}

// A missing entry is not found; an entry that is neither a regular file nor a
// directory (a pipe, a device) would block the compilation or never end, so it
// is refused before it is opened. A directory is left to `open`, which refuses
// it with the host's own error.
void check_entry(const FileAccess& files, const py::str& name) {
    if (!pyhost::is_true(files.exists(name))) {
        pyhost::raise(py::handle(PyExc_FileNotFoundError)(py::str("File {} not found").format(name)));
    }
    if (!pyhost::is_true(files.is_file(name)) && !pyhost::is_true(files.is_dir(name))) {
        pyhost::raise(
            py::handle(PyExc_OSError)(py::str("File {} is not a regular file").format(name)));
    }
}

// A text without any statement is an empty program: the reference parser
// cannot build one (it fails with an internal error), so it is not asked to.
py::object parse_text(const FileAccess& files, const py::str& text) {
    if (pyhost::holds_no_token(text)) return files.program_node(py::list());
    return files.parse(text);
}

// The parser's error for a file that does not parse travels as it is, with a
// note that names the file and says where the parser stopped in it.
py::object parse_included_text(const FileAccess& files, const py::str& name, const py::str& text) {
    return pyhost::catch_exception([&] { return parse_text(files, text); },
                                   [&](py::error_already_set& error) -> py::object {
                                       files.failures.note_included_file(error.value(), name);
                                       throw error;
                                   });
}

py::object parse_file(const FileAccess& files, py::handle filename) {
    py::str name = pyhost::require_str(filename, "filename");
    check_entry(files, name);
    py::object root;
    // The file is closed again whether or not the parse succeeds.
    pyhost::with_block(files.open(name, "r"), [&](py::object file) {
        root = parse_included_text(files, name, file.attr("read")());
    });
    return root;
}

py::object load_included(const FileAccess& files, const Errors& errors, py::handle filename) {
    py::str name = pyhost::require_str(filename, "filename");
    py::object root = parse_file(files, name);
    if (!root.attr("version").is_none()) pyhost::raise(errors.declares_version(name));
    return root;
}

// --- the splicing walk ----------------------------------------------------------------

// One tree being spliced: the statements still to walk and the new list.
struct Level {
    py::object root;
    py::object statements;  // an iterator over the root's statement list
    py::list spliced;

    // The next statement, or nothing once the list is walked.
    py::object next_statement() const {
        PyObject* item = PyIter_Next(statements.ptr());
        if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(item);
    }
};

class SpliceWalk {
public:
    SpliceWalk(py::handle splicer, const Errors& errors, py::handle include_class,
               py::list included_files)
        : splicer_(splicer), errors_(errors), include_class_(include_class),
          outer_chain_(std::move(included_files)) {}

    py::object run(py::handle root) {
        if (too_deep()) pyhost::raise(errors_.deep_inclusion(outer_chain_));
        enter(root);
        while (true) {
            Level& level = levels_.back();
            py::object statement = level.next_statement();
            if (!statement) {
                if (levels_.size() == 1) return finish_main(level);
                finish_included();
            } else if (py::isinstance(statement, include_class_)) {
                include(statement.attr("filename"));
            } else {
                level.spliced.append(statement);
            }
        }
    }

private:
    void enter(py::handle root) {
        py::object tree = py::reinterpret_borrow<py::object>(root);
        levels_.push_back(Level{tree, pyhost::checked(PyObject_GetIter(tree.attr("statements").ptr())),
                                py::list()});
    }

    // The file is loaded (found, read, parsed, tested for a version) before its
    // depth is tested, then walked before the statements after its include.
    void include(py::object filename) {
        if (++files_spliced_ > MAX_FILES_SPLICED) {
            pyhost::raise(errors_.parsing(py::str("Too many includes: more than ") +
                                          py::str(py::int_(MAX_FILES_SPLICED)) +
                                          py::str(" files spliced")));
        }
        py::object root = splicer_.attr("get_sub_program")(filename);
        chain_.push_back(filename);
        if (too_deep()) pyhost::raise(errors_.deep_inclusion(chain_list()));
        enter(root);
    }

    // A chain longer than the depth limit, read afresh at every level, is refused.
    bool too_deep() const {
        py::int_ length(py::len(outer_chain_) + chain_.size());
        return pyhost::is_true(pyhost::compare(length, splicer_.attr("max_depth"), Py_GT));
    }

    // The include chain of the innermost tree, built for its error only: the
    // outer chain, then the names of the files that lead to it.
    py::list chain_list() const {
        py::list chain = pyhost::checked(PySequence_List(outer_chain_.ptr()));
        for (const py::object& name : chain_) chain.append(name);
        return chain;
    }

    // An included tree is done: its statements take the place of its include.
    void finish_included() {
        Level done = std::move(levels_.back());
        levels_.pop_back();
        chain_.pop_back();
        done.root.attr("statements") = done.spliced;
        for (py::handle statement : done.spliced) levels_.back().spliced.append(statement);
    }

    // Only now is the main tree changed, so an error leaves it as it was given.
    py::object finish_main(Level& main) {
        main.root.attr("statements") = main.spliced;
        return main.root;
    }

    py::handle splicer_;
    const Errors& errors_;
    py::handle include_class_;
    py::list outer_chain_;
    std::vector<py::object> chain_;
    std::vector<Level> levels_;
    long files_spliced_ = 0;
};

// --- the step -------------------------------------------------------------------------

void define_splicer(py::module_& m, const Errors& errors, const FileAccess& files) {
    py::object step = pyhost::step_classes().step;
    py::object include_class = pyhost::import_attr("openqasm3.ast", "Include");
    pyhost::ClassDef splicer =
        pyhost::tree_step(m, "Splicer", [](py::object self, py::object tree) -> py::object {
            return self.attr("_parse_inclusions")(tree, py::list());
        });
    splicer.init(
        [step](py::object self, py::object max_depth) {
            py::int_ depth = pyhost::to_integer(max_depth, "max_depth");
            step.attr("__init__")(self);
            pyhost::set_field(self, "max_depth", depth);
        },
        py::arg("max_depth"));
    splicer.method(
        "_parse_inclusions",
        [errors, include_class](py::object self, py::object program,
                                py::object included_files) -> py::object {
            py::list chain = pyhost::require_list(included_files, "included_files");
            return SpliceWalk(self, errors, include_class, chain).run(program);
        },
        py::arg("program"), py::arg("included_files"));
    splicer.static_method(
        "get_sub_program",
        [files, errors](py::object filename) -> py::object {
            return load_included(files, errors, filename);
        },
        py::arg("filename"));
    splicer.finish();
}

}  // namespace

PYBIND11_MODULE(splicer, m) {
    Errors errors = define_errors(m);
    FileAccess files = file_access();
    define_splicer(m, errors, files);
    pyhost::function(
        m, "parse_oq3_source_filename",
        [files](py::object filename) -> py::object { return parse_file(files, filename); },
        py::arg("filename"));
}
