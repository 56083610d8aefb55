// Functions written in C++ that look and fail like functions written in Python:
// a native callable with `__name__`, `__qualname__`, `__module__`, `__doc__`
// and a real `__signature__`, which binds its arguments as a Python function
// does (with the host's own argument errors) and binds to an instance as a
// method when read from a class. A call goes straight from the host's
// vectorcall to the C++ body, with no Python-level layer in between.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyhost {
namespace py = pybind11;

// The kinds of `inspect.Parameter`, in the order a signature must list them.
enum class ParamKind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Parameter {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    py::object default_value = py::object();  // empty: the argument is required
    bool convert = true;                       // C++ conversions allowed when loading it
};

// A function body. `bound` holds one value per parameter, in signature order,
// once the call's arguments were bound and defaults filled in: a tuple for
// `*args`, a dictionary for `**kwargs`.
using Body = std::function<py::object(PyObject* const* bound)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;
    py::object module = py::none();
    py::object doc = py::none();
    std::vector<Parameter> parameters;
    Body body;
};

// A new native function. The parameters must form a valid Python signature
// (kinds in order, no required positional parameter after a defaulted one).
py::object make_function(FunctionSpec spec);

// The implicit first parameter of a C++ body that receives the instance or the class.
enum class Receiver { None, Self, Cls };

namespace detail {

// What the pybind11-style extras of a definition say about its parameters.
struct Annotations {
    std::vector<Parameter> named;
    std::size_t keyword_only_from = SIZE_MAX;   // index into `named` of the first keyword-only one
    std::size_t positional_only_until = 0;      // count of `named` that are positional-only
    bool has_positional_only = false;
    py::object doc = py::none();
};

inline void annotate(Annotations& a, const py::arg& arg) {
    a.named.push_back({arg.name, ParamKind::PositionalOrKeyword, py::object(), !arg.flag_noconvert});
}
inline void annotate(Annotations& a, const py::arg_v& arg) {
    if (!arg.value) throw std::invalid_argument(std::string("default of '") + arg.name + "' is not a host value");
    a.named.push_back({arg.name, ParamKind::PositionalOrKeyword, arg.value, !arg.flag_noconvert});
}
inline void annotate(Annotations& a, const py::kw_only&) { a.keyword_only_from = a.named.size(); }
inline void annotate(Annotations& a, const py::pos_only&) {
    a.positional_only_until = a.named.size();
    a.has_positional_only = true;
}
inline void annotate(Annotations& a, const char* doc) { a.doc = py::str(doc); }
inline void annotate(Annotations& a, const py::doc& doc) { a.doc = py::str(doc.value); }
// Accepted for compatibility with pybind11 definitions; they say nothing here.
inline void annotate(Annotations&, const py::name&) {}
inline void annotate(Annotations&, const py::is_method&) {}
inline void annotate(Annotations&, const py::sibling&) {}
inline void annotate(Annotations&, py::return_value_policy) {}

// The signature of a C++ body whose parameters have the given kinds
// (PositionalOrKeyword for a plain parameter), named by the annotations.
std::vector<Parameter> name_parameters(const std::string& qualname,
                                       const std::vector<ParamKind>& cpp_kinds,
                                       Annotations& annotations, Receiver receiver);

template <class Arg>
constexpr ParamKind cpp_kind() {
    using T = py::detail::intrinsic_t<Arg>;
    if constexpr (std::is_same_v<T, py::args>) return ParamKind::VarPositional;
    else if constexpr (std::is_same_v<T, py::kwargs>) return ParamKind::VarKeyword;
    else return ParamKind::PositionalOrKeyword;
}

std::string expected_type_text(const char* caster_name);

// The type name that a failed conversion names as expected.
template <class Arg>
std::string expected_type_name() {
    using T = py::detail::intrinsic_t<Arg>;
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) return "int";
    else if constexpr (std::is_floating_point_v<T>) return "float";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, char>)
        return "str";
    else return expected_type_text(py::detail::make_caster<Arg>::name.text);
}

[[noreturn]] void raise_unconvertible(const std::string& name, const std::string& expected,
                                      PyObject* value);

template <class Arg>
void load_argument(py::detail::make_caster<Arg>& caster, PyObject* value, const Parameter& parameter) {
    if (!caster.load(value, parameter.convert)) {
        raise_unconvertible(parameter.name, expected_type_name<Arg>(), value);
    }
}

template <class R>
py::object cast_result(R&& value) {
    const auto policy =
        py::detail::return_value_policy_override<R>::policy(py::return_value_policy::automatic);
    py::handle result = py::detail::make_caster<R>::cast(std::forward<R>(value), policy, py::handle());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The body of a C++ callable `F` taking `Args...` and returning `R`: each bound
// value is loaded into its C++ type, and the result cast back to the host.
template <class F, class R, class... Args, std::size_t... I>
Body typed_body(F&& f, std::vector<Parameter> parameters, R (*)(Args...), std::index_sequence<I...>) {
    auto callable = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    return [callable, parameters = std::move(parameters)](PyObject* const* bound) -> py::object {
        std::tuple<py::detail::make_caster<Args>...> casters;
        (load_argument<Args>(std::get<I>(casters), bound[I], parameters[I]), ...);
        if constexpr (std::is_void_v<R>) {
            (*callable)(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...);
            return py::none();
        } else {
            return cast_result<R>((*callable)(py::detail::cast_op<Args>(std::move(std::get<I>(casters)))...));
        }
    };
}

template <class R, class... Args>
std::vector<ParamKind> cpp_kinds(R (*)(Args...)) {
    return {cpp_kind<Args>()...};
}

template <class R, class... Args>
constexpr std::size_t arity(R (*)(Args...)) {
    return sizeof...(Args);
}

}  // namespace detail

// A native function `qualname` of `module` running the C++ callable `f`. Its
// parameters take their names, defaults and kinds from the pybind11-style
// extras (`py::arg("x")`, `py::arg("x") = value`, `py::kw_only()`,
// `py::pos_only()`, a docstring); a receiver, when the extras leave it out, is
// named `self` or `cls`, and `py::args` / `py::kwargs` parameters `*args` and
// `**kwargs`.
template <class F, class... Extra>
py::object native_function(const std::string& name, const std::string& qualname, py::object module,
                           Receiver receiver, F&& f, const Extra&... extra) {
    using Signature = py::detail::function_signature_t<std::decay_t<F>>;
    constexpr Signature* signature = nullptr;  // carries the types only
    detail::Annotations annotations;
    (detail::annotate(annotations, extra), ...);
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = qualname;
    spec.module = std::move(module);
    spec.doc = annotations.doc;
    spec.parameters =
        detail::name_parameters(qualname, detail::cpp_kinds(signature), annotations, receiver);
    spec.body = detail::typed_body(std::forward<F>(f), spec.parameters, signature,
                                   std::make_index_sequence<detail::arity(signature)>());
    return make_function(std::move(spec));
}

// A module-level function `name` of `m`, as `def name(...)` in that module
// would be, placed in the module.
template <class F, class... Extra>
py::object function(py::module_ m, const char* name, F&& f, const Extra&... extra) {
    py::object fn = native_function(name, name, m.attr("__name__"), Receiver::None,
                                    std::forward<F>(f), extra...);
    m.attr(name) = fn;
    return fn;
}

}  // namespace pyhost
