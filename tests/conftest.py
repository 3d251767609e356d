"""What every test directory shares."""

import atexit
import os
import shutil
import tempfile

# The engine keeps per-user files in the home directory (the cache key, the bytecode compiled for
# frame reloading): the tests, and the programs they start, get a home directory of their own,
# removed when the test process ends.
_home = tempfile.mkdtemp(prefix="tovarin-test-home-")
os.environ["HOME"] = _home
atexit.register(shutil.rmtree, _home, True)
