"""The settings library's errors: their messages, fields and class tree."""

import pytest

from tovarin.vessik.settings_library import (
    AmbrelError,
    ComputedVarError,
    Environ,
    NoTypeError,
    NoValueError,
    RedefinedVarError,
    UndefinedVarError,
    ValidationErrors,
    WrongTypeError,
)

MESSAGES = [
    (RedefinedVarError, {"var_name": "verbose"}, 'Variable "verbose" is redefined'),
    (WrongTypeError, {"var_name": "verbose", "type_": bool, "got_type": str},
     'Expected type "bool" for var "verbose" got "str"'),
    (NoTypeError, {"var_name": "name"}, 'Type annotation for var "name" is missing'),
    (NoValueError, {"var_name": "name", "type_": str},
     'Expected value of type "str" for var "name" not None'),
    (ComputedVarError, {"var_name": "x", "exception": KeyError("k")},
     'During computing "x" following error occured: \nKeyError(\'k\')'),
    (UndefinedVarError, {"parent_fullname": "name", "var_name": "version"},
     'Var grup "name" does not have var "version"'),
    (ValidationErrors, {"errors": [NoTypeError("name")]},
     'NoTypeError(\'Type annotation for var "name" is missing\')'),
]


@pytest.mark.parametrize("cls, arguments, message", MESSAGES, ids=[m[0].__name__ for m in MESSAGES])
def test_message_is_the_text_form_and_the_only_argument(cls, arguments, message):
    for error in (cls(**arguments), cls(*arguments.values())):
        assert str(error) == message
        assert error.args == (message,)
        assert cls.__bases__ == (AmbrelError,)
        assert isinstance(error, Exception)
        with pytest.raises(AmbrelError):
            raise error


def test_fields_keep_what_the_message_needs_and_no_more():
    wrong = WrongTypeError("v", float, int)
    assert (wrong.var_name, wrong.type_, wrong.got_type) == ("v", float, int)
    missing = NoValueError("v", str)
    assert (missing.var_name, missing.type_) == ("v", str)
    assert RedefinedVarError("QM_X").var_name == "QM_X"
    # The getter's exception and the group's name live on only in the message.
    assert vars(ComputedVarError("x", KeyError("k"))) == {"var_name": "x"}
    assert vars(UndefinedVarError("group", "v")) == {"var_name": "v"}


def test_computed_error_has_two_lines_ending_with_the_exception():
    first, second = str(ComputedVarError("x", LookupError("gone"))).split("\n")
    assert first.endswith("occured: ")
    assert second == "LookupError('gone')"


def test_validation_errors_has_one_line_per_error():
    errors = [NoTypeError("a"), ComputedVarError("b", KeyError("k")), NoValueError("c", int)]
    validation = ValidationErrors(errors)
    assert validation.errors is errors
    assert str(validation).split("\n") == [
        'NoTypeError(\'Type annotation for var "a" is missing\')',
        # The inner line break and quotes are escaped by the representation.
        r"""ComputedVarError('During computing "b" following error occured: \nKeyError(\'k\')')""",
        'NoValueError(\'Expected value of type "int" for var "c" not None\')',
    ]
    assert str(ValidationErrors([])) == ""


def test_type_names_are_bare_class_names():
    class Port(int):
        pass

    assert str(WrongTypeError("p", Port, bool)) == 'Expected type "Port" for var "p" got "bool"'


def test_a_root_without_a_name_raises_the_bare_base_error():
    with pytest.raises(AmbrelError) as caught:
        Environ("")
    assert type(caught.value) is AmbrelError
    assert caught.value.args == ("Root needs to have a name",)
