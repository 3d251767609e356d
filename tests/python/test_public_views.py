"""The public views: the records that the project configuration's hooks receive for the nodes and
actions of a reload."""

import dataclasses
import pathlib
import typing

import pytest

from tovarin.vessik import public

EXPORTS = [
    "Object", "Variable", "All", "Dictionary", "Import", "Iterable", "List", "Tuple", "Function",
    "Lambda", "Container", "Class", "DataClass", "Method", "LambdaMethod", "PropertyMethod",
    "PropertyGet", "PropertyDel", "PropertySet", "Property", "ClassMethod", "StaticMethod",
    "Enum", "EnumAttr", "Foreigner", "Reference", "Module", "Action", "Add", "Update", "Delete",
    "DeepUpdate", "UpdateFrame",
]
NOT_EXPORTED = ["DecoratedFunctionObject", "CachedFunction", "MockedFunction",
                "DecoratedFunction", "CachedStaticMethod", "CachedClassMethod",
                "DecoratedStaticMethod", "DecoratedMethodObject"]

# Every kind with its bases, in declaration order.
BASES = {
    "Object": (), "Variable": ("Object",), "All": ("Object",), "Dictionary": ("Object",),
    "Import": ("Object",), "Iterable": ("Object",), "List": ("Iterable",),
    "Tuple": ("Iterable",), "Function": ("Object",), "DecoratedFunctionObject": ("Function",),
    "CachedFunction": ("Function",), "MockedFunction": ("Object",),
    "DecoratedFunction": ("Function",), "Lambda": ("Function",), "Container": ("Object",),
    "Class": ("Container",), "DataClass": ("Class",), "Method": ("Function",),
    "LambdaMethod": ("Method", "Function"), "PropertyMethod": ("Method",),
    "PropertyGet": ("PropertyMethod",), "PropertyDel": ("PropertyMethod",),
    "PropertySet": ("PropertyMethod",), "Property": ("Method",), "ClassMethod": ("Method",),
    "StaticMethod": ("Method",), "CachedStaticMethod": ("Method",),
    "CachedClassMethod": ("Method",), "DecoratedStaticMethod": ("Method",),
    "DecoratedMethodObject": ("Method",), "Enum": ("Class",), "EnumAttr": ("Object",),
    "Foreigner": ("Object",), "Reference": ("Object",), "Module": ("Object",), "Action": (),
    "Add": ("Action",), "Update": ("Action",), "Delete": ("Action",), "DeepUpdate": ("Action",),
    "UpdateFrame": ("Action",),
}

OBJECT_FIELDS = ["py_obj", "module", "name", "fullname", "namespace"]


def view(kind="Object", fullname="app.f", namespace="", py_obj=None, **fields):
    values = dict(py_obj=py_obj, module=None, name=fullname.rpartition(".")[2],
                  fullname=fullname, namespace=namespace)
    values.update(fields)
    return getattr(public, kind)(**values)


def module_view(**fields):
    values = dict(py_obj=None, name="app", fullname="app", namespace="",
                  path=pathlib.Path("/src/app.py"))
    values.update(fields)
    return public.Module(**values)


def test_export_list_and_module_of_every_kind():
    assert public.__all__ == EXPORTS
    for name in BASES:
        cls = getattr(public, name)
        assert cls.__module__ == "tovarin.vessik.public"
        assert cls.__qualname__ == name
    assert not set(NOT_EXPORTED) & set(public.__all__)


@pytest.mark.parametrize("name", list(BASES))
def test_class_tree(name):
    cls = getattr(public, name)
    assert tuple(base.__name__ for base in cls.__bases__) == (BASES[name] or ("object",))


def test_lambda_method_resolution_order():
    assert [c.__name__ for c in public.LambdaMethod.__mro__] == [
        "LambdaMethod", "Method", "Function", "Object", "object"]
    assert not issubclass(public.LambdaMethod, public.Lambda)


def test_fields_and_constructors():
    assert [f.name for f in dataclasses.fields(public.Function)] == OBJECT_FIELDS
    assert [f.name for f in dataclasses.fields(public.Module)] == OBJECT_FIELDS + ["path"]
    assert [f.name for f in dataclasses.fields(public.Update)] == ["obj"]
    for missing in OBJECT_FIELDS:
        values = dict(py_obj=1, module=None, name="f", fullname="app.f", namespace="")
        del values[missing]
        with pytest.raises(TypeError):
            public.Object(**values)
    with pytest.raises(TypeError):
        public.Update()


def test_module_view_fields():
    module = module_view()
    assert module.module is None
    with pytest.raises(TypeError):
        module_view(module=None)
    with pytest.raises(TypeError):
        public.Module(py_obj=None, name="app", fullname="app", namespace="")
    module.module = "anything"  # not frozen
    assert module.module == "anything"


def test_declared_types_resolve():
    hints = typing.get_type_hints(public.Object)
    assert hints["module"] == typing.Optional[public.Module]
    assert typing.get_type_hints(public.Module)["path"] is pathlib.Path
    assert typing.get_type_hints(public.Action)["obj"] is public.Object


@pytest.mark.parametrize("kind, namespace, text", [
    ("Function", "", "app.f: Function"),
    ("List", "", "app.f: List"),
    ("Object", "", "app.f: Object"),
    ("Function", "Pandas", "app.f: Pandas.Function"),
    ("Dictionary", "Django", "app.f: Django.Dictionary"),
])
def test_object_text_form(kind, namespace, text):
    assert repr(view(kind, namespace=namespace)) == text


def test_module_text_form():
    assert repr(module_view()) == "app: Module"


@pytest.mark.parametrize("action, kind, namespace, text", [
    ("Update", "Function", "", "Update Function: app.f"),
    ("Add", "Variable", "", "Add Variable: app.f"),
    ("Delete", "Class", "", "Delete Class: app.f"),
    ("DeepUpdate", "Tuple", "", "DeepUpdate Tuple: app.f"),
    ("UpdateFrame", "Object", "", "UpdateFrame Object: app.f"),
    ("Action", "Object", "", "Action Object: app.f"),
    # The namespace runs straight into the class name.
    ("Update", "Dictionary", "Pandas", "Update PandasDictionary: app.f"),
])
def test_action_text_form(action, kind, namespace, text):
    assert repr(getattr(public, action)(obj=view(kind, namespace=namespace))) == text


def test_action_name_is_the_class_name_and_no_field():
    assert public.UpdateFrame(obj=view()).name == "UpdateFrame"
    assert public.Update(obj=module_view()).name == "Update"
    assert "name" not in [f.name for f in dataclasses.fields(public.Action)]
    with pytest.raises(TypeError):
        public.Update(obj=view(), name="x")


def test_equality_within_one_class_only():
    assert view("Function") == view("Function")
    assert view("Function") != view("Method")
    assert view("Object") != view("Reference")
    assert view("Function") != view("Function", fullname="app.g")
    assert public.Update(obj=view()) == public.Update(obj=view())
    assert public.Update(obj=view()) != public.Add(obj=view())
    assert module_view() != module_view(path=pathlib.Path("/src/other.py"))
    changed = module_view()
    changed.module = module_view()
    assert changed != module_view()


def test_live_object_is_compared_by_its_own_equality():
    shared = [1, 2]
    assert view(py_obj=shared) == view(py_obj=[1, 2])
    assert view(py_obj=shared) != view(py_obj=[3])


@pytest.mark.parametrize("make", [lambda: view(), module_view, lambda: public.Add(obj=view())])
def test_views_are_unhashable(make):
    with pytest.raises(TypeError, match="unhashable"):
        {make()}
    with pytest.raises(TypeError, match="unhashable"):
        {make(): 1}


def test_text_form_of_a_namespace_that_is_no_text_fails():
    with pytest.raises(TypeError):
        repr(view(namespace=3))
