"""``python -m tovarin`` and the ``tovarin`` command: hand the command line to the engine."""

import sys

from tovarin.vessik import shell_start


def main():
    """The ``tovarin`` command."""
    shell_start(sys.argv)


if __name__ == "__main__":
    main()
