"""A small program to watch a hot reload: while it runs, edit the text that greeting() returns
and save the file. The next line it prints shows the new text; the count goes on, because the
program was not restarted."""

import time


def greeting():
    return "Hello from tovarin"


def main():
    count = 0
    while True:
        count += 1
        print(f"{count}: {greeting()}", flush=True)
        time.sleep(1)


if __name__ == "__main__":
    main()
