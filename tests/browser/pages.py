"""What the browser tests use: Chromium's options, the programs whose pages the browser opens,
and waiting for what the browser shows."""

import os
import pathlib
import subprocess
import sys
import time

PYTHON_TESTS = pathlib.Path(__file__).resolve().parents[1] / "python"
sys.path.insert(0, str(PYTHON_TESTS))

from environment import clean_environment  # noqa: E402
from web_harness import accepting, get, wait_until  # noqa: E402,F401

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


class Program:
    """A program that serves pages on `port`, in a fresh interpreter; its output is kept."""

    def __init__(self, path, port, cwd, env=None):
        self.port = port
        self.output = open(cwd / "output.txt", "w+")
        self.process = subprocess.Popen(
            [sys.executable, str(path), str(port)], cwd=cwd, env=clean_environment(env),
            stdout=self.output, stderr=subprocess.STDOUT)

    def wait_serving(self):
        wait_until(lambda: accepting(self.port) or self.process.poll() is not None)
        assert self.process.poll() is None, self.text()

    def text(self):
        self.output.flush()
        self.output.seek(0)
        return self.output.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.output.close()


def wait_for(condition, timeout=60.0):
    """Polls the condition (the browser's view of the page) until it holds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)
