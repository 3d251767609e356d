"""What the browser tests use: Chromium's options, and waiting for what the browser shows."""

import os
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def chromium_options(profile):
    """Headless, with a new empty profile and none of the browser's network services (the
    machine has no network); as root Chromium needs --no-sandbox."""
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return options


def wait_for(condition, timeout=60.0):
    """Polls the condition (the browser's view of the page) until it holds; a page that is
    loading anew may refuse to answer, which counts as not yet."""
    from selenium.common.exceptions import WebDriverException

    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except WebDriverException:
            value = None
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)
