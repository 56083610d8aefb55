#include "pyhost/parse_failure.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pyhost/classes.hpp"
#include "pyhost/errors.hpp"

namespace pyhost {
namespace {

// Bounds on what a description shows, so that a very long line or token cannot
// make an error text enormous: at most this many characters of the token met,
// and of the source line, of which this many before the caret when the line is
// longer.
constexpr Py_ssize_t MAX_TOKEN_SHOWN = 40;
constexpr Py_ssize_t MAX_LINE_SHOWN = 120;
constexpr Py_ssize_t SHOWN_BEFORE_CARET = 60;

// The runtime's token type at the end of the text.
constexpr long END_OF_INPUT = -1;

// The source line and the caret line are indented as the host's tracebacks
// indent the source lines they show.
constexpr std::u32string_view INDENT = U"    ";
constexpr std::u32string_view CUT = U"...";

// Raised where the parser's error does not hold what the runtime keeps there;
// the description is then left out.
struct Unreadable : std::exception {};

// Where the parser stopped: line from 1, column from 0 as the runtime counts
// them, and what it met there.
struct Place {
    py::str source;
    Py_ssize_t line;
    Py_ssize_t column;
    std::u32string met;
};

// --- reading the runtime's values ------------------------------------------------------

// A line, column or index the runtime keeps: a non-negative int.
Py_ssize_t read_count(py::handle value) {
    if (!PyLong_Check(value.ptr())) throw Unreadable();
    Py_ssize_t count = PyLong_AsSsize_t(value.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (count < 0) throw Unreadable();
    return count;
}

py::str read_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) throw Unreadable();
    return py::reinterpret_borrow<py::str>(value);
}

Py_ssize_t length_of(const py::str& text) { return PyUnicode_GET_LENGTH(text.ptr()); }

Py_UCS4 char_at(const py::str& text, Py_ssize_t index) {
    return PyUnicode_READ_CHAR(text.ptr(), index);
}

// The index of the first (direction 1) or last (-1) line end in
// text[start:end], or -1.
Py_ssize_t find_line_end(const py::str& text, Py_ssize_t start, Py_ssize_t end, int direction) {
    Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', start, end, direction);
    if (found == -2) throw py::error_already_set();
    return found;
}

// --- building the text -----------------------------------------------------------------

std::u32string widened(std::string_view ascii) {
    return std::u32string(ascii.begin(), ascii.end());
}

std::u32string number_text(unsigned long long number) { return widened(std::to_string(number)); }

py::str to_str(const std::u32string& text) {
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                             static_cast<Py_ssize_t>(text.size())));
}

// A character of the token met as the host's repr writes it: line ends, tabs
// and other characters that do not print are escaped, so that the first line
// of the description stays one line.
void append_escaped(std::u32string& out, Py_UCS4 c) {
    switch (c) {
        case '\n': out += U"\\n"; return;
        case '\r': out += U"\\r"; return;
        case '\t': out += U"\\t"; return;
    }
    if (Py_UNICODE_ISPRINTABLE(c)) {
        out += static_cast<char32_t>(c);
        return;
    }
    const char* format = c <= 0xff ? "\\x%02x" : c <= 0xffff ? "\\u%04x" : "\\U%08x";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(c));
    out += widened(buffer);
}

// The text met, in single quotes, cut after MAX_TOKEN_SHOWN characters.
std::u32string quoted(const py::str& text) {
    const Py_ssize_t shown = std::min(length_of(text), MAX_TOKEN_SHOWN);
    std::u32string out = U"'";
    for (Py_ssize_t i = 0; i < shown; ++i) append_escaped(out, char_at(text, i));
    if (shown < length_of(text)) out += CUT;
    out += U"'";
    return out;
}

// --- the source line and its caret -----------------------------------------------------

// A source line: text[start:end], without its line end.
struct Line {
    Py_ssize_t start;
    Py_ssize_t end;
};

// Line `number` (from 1), lines ending at '\n' only as the runtime counts
// them, a '\r' before the line end left out; none when the source is shorter.
std::optional<Line> find_line(const py::str& source, Py_ssize_t number) {
    const Py_ssize_t length = length_of(source);
    Py_ssize_t start = 0;
    for (Py_ssize_t n = 1; n < number; ++n) {
        Py_ssize_t end = find_line_end(source, start, length, 1);
        if (end == -1) return std::nullopt;
        start = end + 1;
    }
    Py_ssize_t end = find_line_end(source, start, length, 1);
    if (end == -1) end = length;
    if (end > start && char_at(source, end - 1) == '\r') --end;
    return Line{start, end};
}

bool is_blank(const py::str& source, const Line& line) {
    for (Py_ssize_t i = line.start; i < line.end; ++i) {
        if (!Py_UNICODE_ISSPACE(char_at(source, i))) return false;
    }
    return true;
}

// The part of a long line that is shown: up to MAX_LINE_SHOWN characters
// around the caret, as many as possible of them before it.
Line shown_part(const Line& line, Py_ssize_t caret) {
    if (line.end - line.start <= MAX_LINE_SHOWN) return line;
    Py_ssize_t start = std::min(caret - SHOWN_BEFORE_CARET, line.end - MAX_LINE_SHOWN);
    start = std::max(start, line.start);
    return Line{start, start + MAX_LINE_SHOWN};
}

// The source line and, below it, a caret under `column`, both indented. The
// caret line keeps the tabs of the source line before the caret, so that the
// caret lines up where tabs are wide; other characters that do not print are
// shown as blanks. Empty when the line is blank or the source has no such line.
std::u32string excerpt(const py::str& source, Py_ssize_t line_number, Py_ssize_t column) {
    const std::optional<Line> found = find_line(source, line_number);
    if (!found || is_blank(source, *found)) return {};
    const Line& line = *found;
    const Py_ssize_t caret = line.start + std::min(column, line.end - line.start);
    const Line shown = shown_part(line, caret);
    std::u32string text(INDENT);
    std::u32string marker(INDENT);
    if (shown.start > line.start) {
        text += CUT;
        marker.append(CUT.size(), U' ');
    }
    for (Py_ssize_t i = shown.start; i < shown.end; ++i) {
        const Py_UCS4 c = char_at(source, i);
        const bool tab = c == '\t';
        text += tab || Py_UNICODE_ISPRINTABLE(c) ? static_cast<char32_t>(c) : U' ';
        if (i < caret) marker += tab ? U'\t' : U' ';
    }
    if (shown.end < line.end) text += CUT;
    return U"\n" + text + U"\n" + marker + U"^";
}

std::u32string described(const Place& place) {
    const unsigned long long column = static_cast<unsigned long long>(place.column) + 1;
    return U"line " + number_text(place.line) + U", column " + number_text(column) + U": " +
           place.met + excerpt(place.source, place.line, place.column);
}

// --- the two kinds of failure ----------------------------------------------------------

// A grammar failure: the token met keeps its place and, through its input
// stream, the source.
Place parser_place(py::handle recognition) {
    py::object token = recognition.attr("offendingToken");
    if (token.is_none()) throw Unreadable();
    const bool at_end = equal(token.attr("type"), py::int_(END_OF_INPUT));
    return Place{read_text(token.attr("getInputStream")().attr("strdata")),
                 read_count(token.attr("line")), read_count(token.attr("column")),
                 at_end ? std::u32string(U"syntax error at end of input")
                        : U"syntax error at " + quoted(read_text(token.attr("text")))};
}

// A character the lexer cannot read: the error keeps the source and the index
// at which the unreadable text starts; the lexer's input stands where it
// stopped, after that text. Line and column are counted as the runtime counts
// them.
Place lexer_place(py::handle failure) {
    py::object input = failure.attr("input");
    py::str source = read_text(input.attr("strdata"));
    const Py_ssize_t start = std::min(read_count(failure.attr("startIndex")), length_of(source));
    const Py_ssize_t stop = std::max(read_count(input.attr("index")), start);
    const Py_ssize_t end = stop < length_of(source) ? stop + 1 : length_of(source);
    py::str unread = checked(PyUnicode_Substring(source.ptr(), start, end));
    const Py_ssize_t previous_end = find_line_end(source, 0, start, -1);
    const Py_ssize_t line_ends = PyUnicode_Count(source.ptr(), py::str("\n").ptr(), 0, start);
    if (line_ends < 0) throw py::error_already_set();
    return Place{source, line_ends + 1, start - (previous_end + 1),
                 U"unrecognized text " + quoted(unread)};
}

// Runs `read` and gives its result, or `fallback` where it fails with an error
// of the `Exception` family or a C++ error: a description must never take the
// place of the error it describes.
template <class Read, class Result>
Result or_fallback(Read&& read, Result fallback) {
    try {
        return std::forward<Read>(read)();
    } catch (py::error_already_set& failure) {
        if (!is_exception(failure)) throw;
    } catch (const std::exception&) {
    }
    return fallback;
}

}  // namespace

ParseFailures::ParseFailures()
    : parsing_error_(import_attr("openqasm3.parser", "QASM3ParsingError")),
      cancellation_(import_attr("antlr4.error.Errors", "ParseCancellationException")),
      recognition_error_(import_attr("antlr4.error.Errors", "RecognitionException")),
      lexer_error_(import_attr("antlr4.error.Errors", "LexerNoViableAltException")) {}

// The parser's error chains the recognition error itself, or a cancellation
// that carries it as its first argument.
py::object ParseFailures::recognition_behind(py::handle error) const {
    if (!py::isinstance(error, parsing_error_)) return {};
    py::object cause = error.attr("__cause__");
    if (py::isinstance(cause, recognition_error_)) return cause;
    if (!py::isinstance(cause, cancellation_)) return {};
    py::tuple args = cause.attr("args");
    if (args.empty() || !py::isinstance(args[0], recognition_error_)) return {};
    return args[0];
}

py::str ParseFailures::describe(py::handle error) const {
    return or_fallback(
        [&] {
            py::object recognition = recognition_behind(error);
            if (!recognition) return py::str();
            const bool lexer = py::isinstance(recognition, lexer_error_);
            return to_str(described(lexer ? lexer_place(recognition) : parser_place(recognition)));
        },
        py::str());
}

void ParseFailures::note_included_file(py::handle error, py::handle filename) const {
    or_fallback(
        [&] {
            py::str description = describe(error);
            if (length_of(description) == 0) return false;
            py::str note = py::str("in included file \"{}\": {}").format(filename, description);
            error.attr("add_note")(note);
            return true;
        },
        false);
}

}  // namespace pyhost
