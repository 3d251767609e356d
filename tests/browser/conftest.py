"""Headless Chromium for the browser tests; the programs whose pages it opens run under the
engine, started as the end-to-end scenarios start them (their `project` and `start` fixtures).
Where Chromium cannot start, the tests are skipped with the reason."""

import tempfile

import pytest

from e2e.conftest import project, start  # noqa: F401 - the fixtures of the programs

from .pages import CHROMEDRIVER, chromium_options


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
