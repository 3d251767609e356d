"""Context settings: a root whose values the program sets itself."""

import pytest

from tovarin.vessik.settings_library import (
    Ctx,
    CtxGroup,
    UndefinedVarError,
    ValidationErrors,
    WrongTypeError,
    computed_ctx_var,
    ctx_var,
)
from tovarin.vessik.settings_library.ctx import ComputedCtxVar, CtxVar, Group
from tovarin.vessik.settings_library.vars import VarGroup


class Db(CtxGroup):
    host: str = ctx_var()


class Service(Ctx):
    port: int = ctx_var()
    db = Db()


@pytest.mark.parametrize("name, prefix", [("", ""), ("app", "app")])
def test_errors_name_variables_by_their_full_names(name, prefix):
    service = Service(name)  # built whatever the values: nothing is validated here
    assert [str(error) for error in service.errors] == [
        f'Expected value of type "str" for var "{prefix}.db.host" not None',
        f'Expected value of type "int" for var "{prefix}.port" not None',
    ]
    with pytest.raises(ValidationErrors) as caught:
        service.validate()
    assert len(str(caught.value).split("\n")) == 2


def test_an_unnamed_root_refuses_undeclared_names():
    with pytest.raises(UndefinedVarError) as caught:
        Service().colour = "red"
    assert str(caught.value) == 'Var grup "" does not have var "colour"'


def test_values_are_set_by_the_program_and_checked_on_request():
    service = Service()
    service.port = 8080
    service.db.host = "localhost"
    assert service.errors == []
    assert service.validate() is None

    service.port = "8080"  # accepted; only the check sees the wrong type
    assert [type(error) for error in service.errors] == [WrongTypeError]
    with pytest.raises(ValidationErrors):
        service.validate()


def test_each_read_of_errors_makes_new_errors():
    service = Service()
    first, second = service.errors, service.errors
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert [str(e) for e in first] == [str(e) for e in second]


def test_instances_and_factory_results_are_not_shared():
    calls = []

    def factory():
        calls.append(1)
        return []

    class Lists(Ctx):
        items: list = ctx_var(default_factory=factory)
        count: int = ctx_var(1)

    first, second = Lists(), Lists()
    first.items.append("x")
    first.count = 2
    assert (second.items, second.count) == ([], 1)
    assert calls == [1]  # once, when the class body ran


def test_computed_variable_has_no_default():
    computed = computed_ctx_var(len)
    assert isinstance(computed, ComputedCtxVar) and isinstance(computed, CtxVar)
    assert (computed._fget, computed._fset, computed._default) == (len, None, None)
    assert ComputedCtxVar(fset=print)._fset is print
    assert Group is VarGroup


def test_a_getter_failure_while_building_propagates_unchanged():
    class Root(Ctx):
        broken: int = computed_ctx_var(lambda root: 1 / 0)

    with pytest.raises(ZeroDivisionError):
        Root()
