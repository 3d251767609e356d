"""What the real-package trial does with each package, and the runtime state it watches.

This module lives outside the trial's project, so the engine does not track it: it stands for the
user's own code that uses the packages. `setup(package)` runs once after the imports and keeps
what the exercises use (a Flask app, a connected signal, a database); `exercise(package)` uses the
package and returns a result that must not change while its modules are reloaded; `state(package)`
returns the package's runtime state (registries, counters, caches) that a reload must keep.
Everything returned is plain JSON."""

import importlib
import io
import operator

kept = {}


def setup(package):
    if package == "jinja2":
        import jinja2
        kept["env"] = jinja2.Environment(loader=jinja2.DictLoader(
            {"page.html": "{% for i in items %}{{ i|upper }}{% endfor %}{{ note|default('-') }}"}))
        kept["env"].get_template("page.html")
    elif package == "flask":
        import flask
        app = flask.Flask("trial")

        @app.route("/hello/<name>")
        def hello(name):
            return flask.jsonify(greeting=f"hi {name}")

        kept["app"] = app
    elif package == "blinker":
        import blinker
        kept["heard"] = []
        signal = blinker.signal("trial-signal")

        def receiver(sender, **data):
            kept["heard"].append(data.get("n"))

        kept["receiver"] = receiver  # blinker holds receivers weakly
        signal.connect(receiver)
    elif package == "sqlalchemy":
        import sqlalchemy
        from sqlalchemy import orm

        Base = orm.declarative_base()

        class Item(Base):
            __tablename__ = "item"
            id = sqlalchemy.Column(sqlalchemy.Integer, primary_key=True)
            name = sqlalchemy.Column(sqlalchemy.String(20))

        engine = sqlalchemy.create_engine("sqlite://")
        Base.metadata.create_all(engine)
        kept["sqlalchemy"] = (engine, Item)
    elif package == "attr":
        import attr

        @attr.s(slots=True, frozen=True)
        class Point:
            x = attr.ib()
            y = attr.ib(default=0)

        kept["Point"] = Point
        kept["point"] = Point(1, 2)
    elif package == "click":
        import click

        @click.group()
        def cli():
            pass

        @cli.command()
        @click.option("--count", default=1, type=int)
        @click.argument("name")
        def greet(count, name):
            click.echo(" ".join([f"hello {name}"] * count))

        kept["cli"] = cli


def exercise(package):
    if package == "jinja2":
        return kept["env"].get_template("page.html").render(items=["a", "b"])
    if package == "click":
        from click.testing import CliRunner
        result = CliRunner().invoke(kept["cli"], ["greet", "--count", "2", "bob"])
        return [result.exit_code, result.output]
    if package == "bs4":
        import bs4
        soup = bs4.BeautifulSoup("<div><p class='a'>one</p><p>two</p></div>", "html.parser")
        return [p.get_text() for p in soup.find_all("p")] + [soup.p["class"]]
    if package == "chardet":
        import chardet
        return chardet.detect("Grüße aus Köln, schöne Straße".encode("utf-8") * 4)["encoding"]
    if package == "attr":
        import attr
        point = kept["Point"](3)
        return [repr(point), attr.asdict(kept["point"]), point == kept["Point"](3, 0)]
    if package == "dateutil":
        from dateutil import parser, relativedelta
        when = parser.parse("2024-02-28T10:30:00")
        return (when + relativedelta.relativedelta(days=+2, months=+1)).isoformat()
    if package == "werkzeug":
        from werkzeug.test import EnvironBuilder
        from werkzeug.wrappers import Request
        request = Request(EnvironBuilder(path="/a/b", query_string="x=1&y=2").get_environ())
        return [request.path, dict(request.args)]
    if package == "flask":
        response = kept["app"].test_client().get("/hello/ann")
        return [response.status_code, response.get_json()]
    if package == "blinker":
        import blinker
        blinker.signal("trial-signal").send("trial", n=len(kept["heard"]))
        return kept["heard"][-1] == len(kept["heard"]) - 1
    if package == "six":
        import six
        return [six.moves.reduce(operator.add, [1, 2, 3]), six.text_type.__name__,
                six.ensure_str(b"x")]
    if package == "sqlalchemy":
        from sqlalchemy import orm
        engine, Item = kept["sqlalchemy"]
        with orm.Session(engine) as session:
            session.add(Item(name="thing"))
            session.flush()
            names = [item.name for item in session.query(Item).order_by(Item.id)]
            session.rollback()
            return names
    if package == "pygments":
        import pygments
        from pygments.formatters import HtmlFormatter
        from pygments.lexers import PythonLexer
        return pygments.highlight("x = 1  # one\n", PythonLexer(), HtmlFormatter())
    if package == "html5lib":
        import html5lib
        tree = html5lib.parse("<p>x<b>y</p>", namespaceHTMLElements=False)
        return [element.tag for element in tree.iter()]
    if package == "yaml":
        import yaml
        loaded = yaml.safe_load("a: [1, 2]\nb: {c: true}\n")
        out = io.StringIO()
        yaml.safe_dump(loaded, out, sort_keys=True)
        return [loaded, out.getvalue()]
    raise KeyError(package)


def state(package):
    """The runtime state of the package that its reloads must keep: the sizes of registries and
    caches, and the identity (`id`, stable within the process) of singletons, registries and
    counters that a reload must not replace."""
    if package == "jinja2":
        import jinja2
        return {"cached templates": len(kept["env"].cache),
                "filters": len(jinja2.filters.FILTERS), "tests": len(jinja2.tests.TESTS),
                "filter table": id(jinja2.filters.FILTERS),
                "default undefined": id(jinja2.runtime.Undefined)}
    if package == "click":
        import click.globals
        return {"commands": sorted(kept["cli"].commands), "context stack": id(click.globals._local)}
    if package == "bs4":
        import bs4
        return {"builders": len(bs4.builder.builder_registry.builders),
                "builder registry": id(bs4.builder.builder_registry)}
    if package == "dateutil":
        import dateutil.parser._parser
        import dateutil.tz
        return {"default parser": id(dateutil.parser._parser.DEFAULTPARSER),
                "utc": id(dateutil.tz.UTC)}
    if package == "werkzeug":
        import werkzeug.routing.converters
        return {"converters": sorted(werkzeug.routing.converters.DEFAULT_CONVERTERS)}
    if package == "flask":
        import flask.globals
        return {"rules": len(list(kept["app"].url_map.iter_rules())),
                "views": sorted(kept["app"].view_functions),
                "application context": id(flask.globals._cv_app)}
    if package == "blinker":
        import blinker
        return {"receivers": len(blinker.signal("trial-signal").receivers),
                "namespace": id(blinker.base.default_namespace), "any": id(blinker.ANY)}
    if package == "six":
        import six
        return {"moves": sorted(name for name in dir(six.moves) if not name.startswith("_")),
                "moved modules": len(six._importer.known_modules), "moves object": id(six.moves)}
    if package == "sqlalchemy":
        import sqlalchemy.inspection
        import sqlalchemy.orm.session
        import sqlalchemy.sql.type_api
        from sqlalchemy.event import registry
        engine, _ = kept["sqlalchemy"]
        return {"event registry": len(registry._key_to_collection),
                "inspection registrars": len(sqlalchemy.inspection._registrars),
                "compiled cache": len(engine._compiled_cache),
                "session counter": id(sqlalchemy.orm.session._new_sessionid),
                "integer type": id(sqlalchemy.sql.type_api.INTEGERTYPE)}
    if package == "pygments":
        import pygments.lexers
        import pygments.token
        return {"lexers": len(pygments.lexers.LEXERS),
                "token types": len(pygments.token.STANDARD_TYPES)}
    if package == "yaml":
        import yaml
        return {"constructors": len(yaml.SafeLoader.yaml_constructors),
                "representers": len(yaml.SafeDumper.yaml_representers)}
    if package == "attr":
        import attr
        return {"point": repr(kept["point"]), "attrs class": attr.has(kept["Point"]),
                "instance": isinstance(kept["point"], kept["Point"])}
    return {}


def imported(package):
    """Imports the package (and the parts of it the exercises use)."""
    importlib.import_module(package)
