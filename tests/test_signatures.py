"""Every function that the modules install looks and fails like a Python function:
its name, qualified name, module and signature, and the interpreter's own
argument errors, naming it by its qualified name."""
import importlib
import inspect

import pytest

# The parameters that each operation takes, by module and qualified name.
SIGNATURES = {
    "orvane.programs": {
        "TextualProgram.__init__": "(self, source_code)",
        "TextualProgram.source_code": "(self)",
        "OpenQasmProgram.__init__": "(self, ast)",
        "OpenQasmProgram.ast": "(self)",
        "UndeclaredVariableReferenceException.__init__": "(self, name)",
        "VariablesDB.__missing__": "(self, key)",
        "with_program_scope": "(method)",
        "Vexa1Program.__init__": "(self, vexa_program=None)",
        "Vexa1Program.variables_db": "(self)",
        "Vexa1Program.dsl_program": "(self)",
        "Vexa1Program.outputs": "(self)",
        "Vexa1Program.inputs": "(self)",
        "Vexa1Program.declare_variable": "(self, var, is_input, is_output, is_stream)",
        "Vexa1Program.assign": "(self, target, value)",
        "Vexa1Program.assign_at_index": "(self, target, index, value)",
        "Vexa1Program.save_all_outputs": "(self)",
        "Vexa1Program.__getitem__": "(self, item)",
        "Vexa1Program._get_var": "(self, item)",
    },
    "orvane.regcell": {
        "OperatingOnUndeclaredVariableException.__init__": "(self, name)",
        "VexaAssignmentException.__init__": "(self, target_name, value)",
        "IndexingVariableException.__init__": "(self, name)",
        "RegcellBase.__init__": "(self, name, dtype)",
        "RegcellBase.name": "(self)",
        "RegcellBase.vexa_value_exp": "(self)",
        "RegcellBase.stream_var": "(self)",
        "RegcellBase._exception_wrapped_assign": "(self, assignee, value)",
        "RegcellBase._get_init_value": "(self)",
        "RegcellBase.declare": "(self, declare_input_stream, declare_output_stream)",
        "RegcellBase.save": "(self)",
        "RegcellBase._save_variable_to_stream": "(self)",
        "RegcellBase._save_all": "(self)",
        "RegcellBase.assign": "(self, value)",
        "Regcell._get_init_value": "(self)",
        "Regcell.assign": "(self, value)",
        "Regcell.save": "(self)",
        "VexaArr.__init__": "(self, name, dtype, size)",
        "VexaArr.assign_single": "(self, idx, value)",
        "VexaArr.get_single_index": "(self, idx)",
        "VexaArr.assign": "(self, value)",
        "VexaArr.assign_range": "(self, value, start=0, stop=None, step=1)",
    },
    "orvane.passes.stagework": {
        "Step.__init__": "(self, name=None)",
        "Step.__call__": "(self, program)",
        "Stagework.__init__": "(self, steps, runcharter, name=None)",
        "Stagework.__call__": "(self, program)",
        "Stagework._should_skip_optimization": "(self, optimization)",
        "Stagework._should_skip_validation": "(self, validation)",
        "Stagework._should_enforce_optimization": "(self, optimization)",
        "Stagework._infer_behavior": "(step, pattern)",
        "Stagework._run_optimization": "(self, current_program, optimization)",
        "Stagework._run_validation": "(self, current_program, validation)",
    },
    "orvane.configurations.runcharter": {
        "Runcharter.to_dict": "(self)",
    },
    "orvane.configurations.coresite": {
        "create_coresite": "(index)",
        "QubitPattern.matches": "(self, other)",
        "ExactQubitPattern.__init__": "(self, value)",
        "ExactQubitPattern.matches": "(self, other)",
        "AllQubitsValues.matches": "(self, other)",
    },
    "orvane.configurations.callmark": {
        "QubitsPattern.matches": "(self, other)",
        "QubitsPattern.get_parametric_qubits": "(self, qubits)",
        "RegularQubitsPattern.__init__": "(self, pattern)",
        "RegularQubitsPattern.matches": "(self, other)",
        "RegularQubitsPattern.number_of_parametric_qubits": "(self)",
        "RegularQubitsPattern.get_parametric_qubits": "(self, qubits)",
        "VaryingQubits.matches": "(self, other)",
        "VaryingQubits.get_parametric_qubits": "(self, qubits)",
        "OperationCandidate.__init__": "(self, name, number_of_params=0, qubits=())",
        "Callmark.__init__": (
            "(self, name, number_of_params=0, qubits_pattern=(), number_of_parametric_qubits=None)"
        ),
        "Callmark.matches": "(self, other)",
        "Callmark.create_from_quantum_gate_call": "(cls, declaration)",
        "Callmark.create_from_measurement": "(cls, declaration)",
        "Callmark.create_from_quantum_reset": "(cls, declaration)",
        "Callmark.create_from_delay": "(cls, declaration)",
        "Callmark._create_single_qubit_pattern": "(qubit)",
        "Callmark.create_from_string": "(cls, s)",
        "Callmark.is_varying_number_of_qubits": "(self)",
        "Callmark.number_of_parametric_qubits": "(self)",
        "Callmark.get_parametric_qubits": "(self, qubits)",
    },
    "orvane.configurations.deedbook": {
        "OperationDefinitionException.__init__": "(self, identifier, operation)",
        "NumberOfParametersMismatch.__init__": "(self, identifier, operation, expected_args)",
        "validate_identifier_operation_match": "(identifier, vexa_func)",
        "Deedbook.__init__": "(self, operations)",
        "Deedbook._create_identifier": "(_input)",
        "Deedbook._get_operation": "(self, identifier)",
        "Deedbook.resolve_operation": "(self, name, coresites, *params)",
        "Deedbook.available_identifiers": "(self)",
    },
    "orvane.configurations.rigsheet": {
        "NotSupportedQubits.__init__": "(self, operation_name, called_qubits, supported_qubits)",
        "Rigsheet.__init__": "(self, quantum_deedbook, coresites)",
        "Rigsheet.resolve_operation": "(self, name, qubit_indices, *params)",
        "Rigsheet.get_elements_to_align": "(self, coresites)",
    },
    "orvane.passes.utils": {
        "is_inside_scope": "()",
    },
    "orvane.passes.parsing.sitelinker": {
        "CoresitesTransformer.visit_Identifier": "(self, node)",
        "CoresitesTransformer.visit_SwitchStatement": "(self, node)",
        "Sitelinker.__call__": "(self, program)",
    },
}


def installed_function(module_name, qualname):
    """The function as the class body or module holds it (a property's getter)."""
    holder = importlib.import_module(module_name)
    *owners, name = qualname.split(".")
    for owner in owners:
        holder = getattr(holder, owner)
    value = vars(holder)[name]
    if isinstance(value, property):
        return value.fget
    if isinstance(value, (staticmethod, classmethod)):
        return value.__func__
    return value


FUNCTIONS = [
    (module, qualname, signature)
    for module, functions in SIGNATURES.items()
    for qualname, signature in functions.items()
]


@pytest.mark.parametrize("module, qualname, signature", FUNCTIONS)
def test_function_is_named_and_has_its_signature(module, qualname, signature):
    function = installed_function(module, qualname)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        qualname.rpartition(".")[2], qualname, module)
    assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("module, qualname", [(module, qualname) for module, qualname, _ in FUNCTIONS])
def test_static_and_class_methods_carry_the_names_too(module, qualname):
    owner_name, _, name = qualname.rpartition(".")
    if not owner_name:
        return
    value = vars(getattr(importlib.import_module(module), owner_name))[name]
    if isinstance(value, (staticmethod, classmethod)):
        assert (value.__qualname__, value.__module__) == (qualname, module)


def python_twin(function):
    """A Python function with the same signature and qualified name."""
    namespace = {}
    exec(f"def twin{inspect.signature(function)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = function.__qualname__
    return twin


def bad_calls(function):
    """Calls that the binding refuses before the function's body runs."""
    parameters = inspect.signature(function).parameters.values()
    kinds = {parameter.kind for parameter in parameters}
    calls = []
    if any(p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters):
        calls.append(((), {}))
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        calls.append(((None,) * (len(parameters) + 1), {}))
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        calls.append(((), {"unknown_argument": 1}))
    named = [p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    if named:
        calls.append(((None,) * len(parameters), {named[0]: None}))
    return calls


def refusal(function, args, kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("module, qualname", [(module, qualname) for module, qualname, _ in FUNCTIONS])
def test_argument_errors_read_as_pythons(module, qualname):
    # A wrapper passes its arguments on: the function it wraps binds them.
    function = inspect.unwrap(installed_function(module, qualname))
    twin = python_twin(function)
    for args, kwargs in bad_calls(function):
        assert refusal(function, args, kwargs) == refusal(twin, args, kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        ("TextualProgram()", "TextualProgram.__init__() missing 1 required positional argument: 'source_code'"),
        ("TextualProgram('x', 'y')", "TextualProgram.__init__() takes 2 positional arguments but 3 were given"),
        ("Vexa1Program(vexa_program=None, program=None)",
         "Vexa1Program.__init__() got an unexpected keyword argument 'program'"),
        ("Callmark()", "Callmark.__init__() missing 1 required positional argument: 'name'"),
        ("Callmark('x', 1, (), None, 2)", "Callmark.__init__() takes from 2 to 5 positional arguments but 6 were given"),
        ("Callmark.create_from_string()", "Callmark.create_from_string() missing 1 required positional argument: 's'"),
        ("Stagework((), None, 'n', steps=())", "Stagework.__init__() got multiple values for argument 'steps'"),
        ("UndeclaredVariableReferenceException()",
         "UndeclaredVariableReferenceException.__init__() missing 1 required positional argument: 'name'"),
    ],
)
def test_constructor_errors_name_the_class(call, message):
    from orvane.configurations.callmark import Callmark  # noqa: F401
    from orvane.passes.stagework import Stagework  # noqa: F401
    from orvane.programs import TextualProgram, UndeclaredVariableReferenceException, Vexa1Program  # noqa: F401

    with pytest.raises(TypeError) as info:
        eval(call)
    assert str(info.value) == message


def test_a_long_argument_is_not_echoed_in_the_error():
    from orvane.programs import TextualProgram

    with pytest.raises(TypeError) as info:
        TextualProgram("x" * 1_000_000, "y")
    assert len(str(info.value)) < 100


def package_modules():
    """The module paths of every extension module of the package."""
    import importlib.machinery
    import pathlib

    import orvane

    names = set()
    for root in map(pathlib.Path, orvane.__path__):
        for path in root.rglob("*"):
            suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if path.name.endswith(s)), None)
            if suffix:
                parts = path.relative_to(root).parent.parts
                stem = path.name[: -len(suffix)]
                names.add(".".join(("orvane", *parts) + (() if stem == "__init__" else (stem,))))
    return sorted(names)


def native_functions(module_name):
    """(qualified path, function) for every native function the module installs."""
    module = importlib.import_module(module_name)
    # Each extension module holds the function type of the support layer it was built with.
    is_native = lambda value: (type(value).__module__, type(value).__qualname__) == ("pyhost", "function")
    found = []

    def take(path, value):
        if isinstance(value, property):
            value = value.fget
        elif isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if is_native(value):
            found.append((path, value))

    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module_name:
            for attribute, member in vars(value).items():
                take(f"{name}.{attribute}", member)
        else:
            take(name, value)
    return found


EVERY_FUNCTION = [
    pytest.param(module, function, id=f"{module}:{path}")
    for module in package_modules()
    for path, function in native_functions(module)
]


@pytest.mark.parametrize("module, function", EVERY_FUNCTION)
def test_every_installed_function_names_its_module_and_refuses_as_python(module, function):
    assert function.__module__ == module
    assert function.__qualname__.rpartition(".")[2] == function.__name__
    function = inspect.unwrap(function)
    twin = python_twin(function)
    for args, kwargs in bad_calls(function):
        assert refusal(function, args, kwargs) == refusal(twin, args, kwargs)
