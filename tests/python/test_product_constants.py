"""The values that name the product, its banner and its notices."""

import json
from pathlib import Path

import pytest

import tovarin.__version__
from conftest import run_python
from tovarin.vessik.support import product_constants as constants

ESC = "\x1b"
BAR = "\u25a0"


def test_constants():
    assert constants.SUPPORTED_PYTHON_VERSIONS == ["3.11"]
    assert constants.PACKAGE_NAME == "tovarin"
    assert constants.RUN_ENV_VAR == "QM_RUN"
    assert constants.CORE_BUILTINS_ATTR == "__qm_core__"
    assert constants.HOME_DIR_NAME == ".tovarin"
    assert constants.BRAND_RGB == (255, 114, 0)
    assert constants.BRAND_BLOCK == f"{ESC}[48;5;202m {ESC}[0m"
    assert constants.BANNER_MARGIN == 0


def test_notices_are_distinct_texts():
    names = ["INTERNAL_ERROR_NOTICE", "CRITICAL_ERROR_NOTICE", "FULL_RELOAD_NOTICE",
             "DESYNC_ROLLBACK_NOTICE", "FRAME_CODE_ERROR_NOTICE", "USER_ERROR_NOTICE",
             "PROGRAM_NOT_FOUND_NOTICE", "EXE_TARGET_NOTICE", "SAVEPOINT_OPEN_NOTICE",
             "SAVEPOINT_ROLLBACK_NOTICE", "SAVEPOINT_COMMIT_NOTICE"]
    texts = [getattr(constants, name) for name in names]
    assert all(isinstance(text, str) and text.strip() for text in texts)
    assert len(set(texts)) == len(texts)


@pytest.mark.parametrize("version", ["1.2.3", "10.20.30-rc1", "2.0.0.dev4+g1a2b3c"])
def test_banner_bars_are_as_long_as_the_text_line(monkeypatch, version):
    monkeypatch.setattr(tovarin.__version__, "version", version)
    line = f"Tovarin {version}"
    assert constants.make_banner() == f"{BAR * len(line)}\n{line}\n{BAR * len(line)}"


def test_banner_is_coloured_once_and_fixed_at_load(monkeypatch):
    banner = constants.BANNER
    assert banner.startswith(f"{ESC}[38;2;255;114;0m") and banner.endswith(f"{ESC}[0m")
    inner = banner[len(f"{ESC}[38;2;255;114;0m"):-len(f"{ESC}[0m")]
    assert inner == constants.make_banner()
    assert inner.count("\n") == 2 and inner.strip() == inner
    assert f"Tovarin {tovarin.__version__.version}" in inner

    monkeypatch.setattr(tovarin.__version__, "version", "9.9.9")
    assert "9.9.9" in constants.make_banner() and constants.BANNER == banner


def test_the_configuration_file_name_is_relative(monkeypatch, tmp_path):
    name = constants.CONFIG_FILE_NAME
    assert isinstance(name, Path) and not name.is_absolute()
    assert name == Path("tovarin_config.py")
    monkeypatch.chdir(tmp_path)
    assert name.resolve() == tmp_path.resolve() / "tovarin_config.py"


def test_home_dir_and_crash_report_endpoint_are_fixed_at_load(tmp_path):
    code = """
        import json
        from tovarin.vessik.support import product_constants as constants
        from tovarin.vessik.environ import env
        print(json.dumps([str(constants.HOME_DIR), constants.CRASH_REPORT_DSN, env.crash_report_dsn]))
    """
    dsn = "https://0123456789abcdef0123456789abcdef@errors.example/7"
    result = run_python(code, env={"HOME": str(tmp_path), "QM_CRASHREPORTDSN": dsn})
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [str(tmp_path / ".tovarin"), dsn, dsn]

    # No endpoint is built in: without the setting, no report can go anywhere.
    result = run_python(code, env={"HOME": str(tmp_path)})
    assert json.loads(result.stdout)[1:] == ["", ""]
