"""Secret settings: values typed at the terminal, without echo, when the root is built."""

import getpass
import traceback

import pytest

from tovarin.vessik.settings_library import (
    RedefinedVarError,
    Secrets,
    SecretsGroup,
    ValidationErrors,
    WrongTypeError,
    computed_secret,
    secret,
)
from tovarin.vessik.settings_library.secrets import ComputedSecretVar, SecretVar


class Terminal:
    """Stands in for getpass: answers each prompt from a table and records the prompts."""

    def __init__(self):
        self.answers = {}
        self.prompts = []

    def getpass(self, prompt="Password: ", stream=None):
        self.prompts.append(prompt)
        answer = self.answers.get(prompt, "")
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def terminal(monkeypatch):
    fake = Terminal()
    monkeypatch.setattr(getpass, "getpass", fake.getpass)
    return fake


@pytest.mark.parametrize("declaration, asked", [
    (lambda: secret(), True),
    (lambda: secret("kept"), False),
    (lambda: secret("kept", value_from_input=True), False),
    (lambda: secret(""), True),
    (lambda: secret(0), True),
    (lambda: secret(False), True),
    (lambda: secret(default_factory=lambda: "made"), True),
    (lambda: secret(value_from_input=False), False),
    (lambda: secret(None, None, False), False),
    (lambda: SecretVar("default", value_from_input=True), True),
    (lambda: computed_secret(lambda root: "computed"), True),
    (lambda: computed_secret(lambda root: "computed", None, False), False),
])
def test_which_secrets_are_asked_for(terminal, declaration, asked):
    class Root(Secrets):
        s: str = declaration()

    terminal.answers[".s: "] = "typed"
    Root()
    assert terminal.prompts == ([".s: "] if asked else [])


def test_typed_text_replaces_the_default_and_is_converted(terminal):
    class Root(Secrets):
        text: str = SecretVar("default", value_from_input=True)
        empty: str = SecretVar("default", value_from_input=True)
        flag: bool = secret()
        number: int = secret()

    terminal.answers.update({"app.text: ": "typed", "app.flag: ": "true", "app.number: ": "12"})
    root = Root("app")
    assert (root.text, root.empty, root.flag, root.number) == ("typed", "", False, 12)


def test_prompts_follow_the_full_names(terminal):
    class Nested(SecretsGroup):
        m: str = secret()

    class Root(Secrets):
        z: str = secret()
        g = Nested()
        b: str = secret()

    Root()
    assert terminal.prompts == [".b: ", ".g.m: ", ".z: "]


def test_computed_secrets_store_or_hand_over_the_typed_value(terminal):
    handed = []

    class Root(Secrets):
        fixed: str = computed_secret(lambda root: "from getter")
        forwarded: int = computed_secret(lambda root: 0, lambda root, value: handed.append(value))

    terminal.answers.update({".fixed: ": "typed", ".forwarded: ": "5"})
    root = Root()
    assert object.__getattribute__(root, "fixed")._value == "typed"
    assert root.fixed == "from getter"
    assert handed == [5]
    assert isinstance(object.__getattribute__(root, "fixed"), ComputedSecretVar)


def test_wrong_values_are_reported_after_construction(terminal):
    class Root(Secrets):
        number: int = secret("not a number")
        foo_bar: int = secret(1)
        foobar: int = secret(2)

    root = Root()
    assert [type(error) for error in root.errors] == [WrongTypeError]  # no repeated-name check
    assert not any(isinstance(error, RedefinedVarError) for error in root.errors)
    with pytest.raises(ValidationErrors):
        root.validate()


@pytest.mark.parametrize("annotation, error, type_name", [(int, ValueError, "int"),
                                                          (None, TypeError, "None")])
def test_a_failed_conversion_never_shows_the_typed_text(terminal, annotation, error, type_name):
    namespace = {"pin": secret(), "zz": secret()}
    if annotation is not None:
        namespace["__annotations__"] = {"pin": annotation, "zz": str}
    Root = type("Root", (Secrets,), namespace)

    terminal.answers["vault.pin: "] = "hunter2-secret"
    with pytest.raises(error) as caught:
        Root("vault")
    failure = caught.value
    assert type(failure) is error
    assert str(failure) == (f'The text typed for "vault.pin" cannot be converted to "{type_name}"')
    assert failure.__cause__ is None and failure.__context__ is None
    assert "hunter2" not in "".join(traceback.format_exception(failure))
    assert terminal.prompts == ["vault.pin: "]  # the later secret is not asked for


@pytest.mark.parametrize("failure", [EOFError(), KeyboardInterrupt()])
def test_a_failed_terminal_read_ends_construction(terminal, failure):
    class Root(Secrets):
        a: str = secret()
        b: str = secret()

    terminal.answers[".a: "] = failure
    with pytest.raises(type(failure)):
        Root()
    assert terminal.prompts == [".a: "]
