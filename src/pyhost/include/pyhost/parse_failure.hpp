// Where the OpenQASM 3 reference parser stopped, read from the error it raised.
//
// The parser reports a grammar failure with an error that has no text of its
// own; the place is kept by the parser runtime's recognition error, which is
// chained to it: the token met (its line from 1, its column from 0 in
// characters, its text) and, through the token, the whole source. A character
// the lexer cannot read is reported as an error that keeps the source and the
// index of the character instead. The runtime counts lines by '\n' only.
#pragma once

#include <pybind11/pybind11.h>

namespace pyhost {
namespace py = pybind11;

class ParseFailures {
public:
    // Looks up the parser's error class and the runtime's recognition errors.
    ParseFailures();

    // The place of a parser failure as an editor counts it and what was met
    // there, followed by the source line and a caret under that column:
    //
    //     line 4, column 1: syntax error at 'x'
    //         x = 2;
    //         ^
    //
    // "syntax error at end of input" where the text ended, "unrecognized text
    // '$;'" for a character the lexer cannot read; the last two lines are left
    // out when the source line is blank. Empty when `error` is not such a
    // failure of the parser (an error its tree builder raised, an internal
    // error) or when it cannot be read: describing never raises an error of
    // the `Exception` family.
    py::str describe(py::handle error) const;

    // Adds to `error` the note `in included file "<filename>": <description>`
    // when it is a parser failure that can be described; nothing otherwise.
    // Never raises an error of the `Exception` family.
    void note_included_file(py::handle error, py::handle filename) const;

private:
    // The runtime's recognition error behind the parser's error `error`, or a
    // null handle when `error` is not a failure of the parser's grammar or lexer.
    py::object recognition_behind(py::handle error) const;

    py::object parsing_error_;
    py::object cancellation_;
    py::object recognition_error_;
    py::object lexer_error_;
};

}  // namespace pyhost
