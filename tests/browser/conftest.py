"""Headless Chromium for the browser tests, and the programs whose pages it opens. Where Chromium
cannot start, the tests are skipped with the reason."""

import tempfile

import pytest

from .pages import CHROMEDRIVER, PYTHON_TESTS, Program, chromium_options


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        pytest.skip(f"selenium is not installed: {error}")
    with tempfile.TemporaryDirectory() as profile:
        try:
            driver = webdriver.Chrome(service=Service(CHROMEDRIVER),
                                      options=chromium_options(profile))
        except Exception as error:  # noqa: BLE001 - any reason Chromium cannot start
            pytest.skip(f"Chromium cannot start here: {error}")
        driver.set_page_load_timeout(60)
        try:
            yield driver
        finally:
            driver.quit()


@pytest.fixture
def program(tmp_path):
    started = []

    def start(source, port, env=None):
        path = tmp_path / "app.py"
        path.write_text(source.replace("@PYTHON_TESTS@", repr(str(PYTHON_TESTS))))
        running = Program(path, port, tmp_path, env)
        started.append(running)
        running.wait_serving()
        return running

    yield start
    for running in started:
        running.stop()
