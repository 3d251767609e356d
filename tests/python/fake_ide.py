"""A small stand-in for an IDE's debugger front end, for scenarios that run a program under the
real debugger backend (pydevd).

The IDE listens on 127.0.0.1 and pydevd connects to it: from this interpreter (`attach`, which
calls `pydevd.settrace(..., suspend=False)`) or from a program that the IDE's debug command
started (tests/e2e/debugged.py, through `tovarin pydev_proxy`). The IDE answers the version
handshake in "ID" or "LINE" mode and tells pydevd to run, at once or, with `run=False`, when the
test calls `run()` after setting the breakpoints that an IDE sends before the program starts.
It then keeps every message pydevd sends, and can set and remove breakpoints, resume and step
threads as an IDE would, or resume every suspended thread at once (`auto_resume`, for programs
that cannot drive it). Its own thread is hidden from an in-process pydevd, so it is neither
traced nor listed among the program's threads.

    ide = attach("ID")
    ide.set_breakpoint(path, 12)
    ...start the code in a worker thread...
    stop = ide.next_suspend()        # the thread id and the frames that the IDE is shown
    ide.resume(stop.thread_id)
    ide.detach()
"""

import collections
import itertools
import os
import socket
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

CMD_RUN = 101
CMD_THREAD_CREATE = 103
CMD_THREAD_SUSPEND = 105
CMD_THREAD_RUN = 106
CMD_STEP_INTO = 107
CMD_STEP_OVER = 108
CMD_STEP_RETURN = 109
CMD_SET_BREAK = 111
CMD_REMOVE_BREAK = 112
CMD_VERSION = 501

DEADLINE = 30.0

Message = collections.namedtuple("Message", "cmd_id seq text")
Frame = collections.namedtuple("Frame", "name file line")
Suspend = collections.namedtuple("Suspend", "thread_id stop_reason frames")
Thread = collections.namedtuple("Thread", "name id")


def wait_until(condition, timeout=DEADLINE, step=0.01):
    """Polls `condition` until it returns a true value, which is returned; fails at the
    deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {condition}")
        time.sleep(step)


def escaped(text):
    """A condition or expression as an IDE writes it into a command: tabs and line breaks go
    as pydevd's markers."""
    if text is None:
        return "None"
    return text.replace("\n", "@_@NEW_LINE_CHAR@_@").replace("\t", "@_@TAB_CHAR@_@")


def parse_suspend(text):
    thread = ET.fromstring(text).find("thread")
    frames = [Frame(f.get("name"), urllib.parse.unquote(f.get("file")), int(f.get("line")))
              for f in thread.findall("frame")]
    return Suspend(thread.get("id"), thread.get("stop_reason"), frames)


class FakeIde:
    def __init__(self, mode="ID", auto_resume=False, run=True):
        self.mode = mode
        self.auto_resume = auto_resume
        self.stops = []  # with auto_resume: every suspension, parsed, resumed at once
        self.messages = []
        self.disconnected = False  # pydevd has closed the connection
        self._run_at_once = run
        self._seq = 1
        self._ids = itertools.count(1)
        self._taken = 0
        self._changed = threading.Condition()
        self._send_lock = threading.Lock()
        self._connection = None
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, name="fake-ide", daemon=True)
        self._thread.is_pydev_daemon_thread = True
        self._thread.pydev_do_not_trace = True
        self._thread.start()

    # -- connection

    def _serve(self):
        try:
            connection, _ = self._listener.accept()
        except OSError:  # closed before pydevd connected
            return
        self._listener.close()
        # The version goes first, before any command that the test sends.
        with self._send_lock:
            connection.sendall(self._line(CMD_VERSION, f"1.1\tUNIX\t{self.mode}"))
        with self._changed:
            self._connection = connection
            self._changed.notify_all()
        if self._run_at_once:
            self.run()
        try:
            self._receive(connection)
        except OSError:  # the test closed the connection
            pass
        finally:
            with self._changed:
                self.disconnected = True
                self._changed.notify_all()

    def _receive(self, connection):
        for line in connection.makefile("rb"):
            cmd_id, seq, text = line.decode("utf-8").rstrip("\n").split("\t", 2)
            message = Message(int(cmd_id), int(seq), urllib.parse.unquote(text))
            if self.auto_resume and message.cmd_id == CMD_THREAD_SUSPEND:
                stop = parse_suspend(message.text)
                self.stops.append(stop)
                self.resume(stop.thread_id)
            with self._changed:
                self.messages.append(message)
                self._changed.notify_all()

    def _line(self, cmd_id, text):
        self._seq += 2
        return f"{cmd_id}\t{self._seq}\t{text}\n".encode("utf-8")

    def send(self, cmd_id, text):
        connection = wait_until(lambda: self._connection)
        with self._send_lock:
            connection.sendall(self._line(cmd_id, text))

    def wait_connected(self, timeout=DEADLINE, alive=lambda: True):
        """Waits until pydevd has connected; fails at the deadline or as soon as `alive()`
        (the program that should connect still runs) is false."""
        wait_until(lambda: self._connection is not None or not alive(), timeout)
        if self._connection is None:
            raise ConnectionError("the debugger did not connect")

    def wait_for(self, cmd_id, after=0, timeout=DEADLINE):
        """The first message with the command id at or after position `after` of `messages`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for message in self.messages[after:]:
                    if message.cmd_id == cmd_id:
                        return message
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no command {cmd_id} from the debugger")
                self._changed.wait(left)

    def next_suspend(self, timeout=DEADLINE):
        """The next suspension not yet taken, parsed."""
        message = self.wait_for(CMD_THREAD_SUSPEND, self._taken, timeout)
        self._taken = self.messages.index(message) + 1
        return parse_suspend(message.text)

    def next_suspend_or_end(self, timeout=DEADLINE):
        """The next suspension not yet taken, parsed; None once pydevd has closed the connection
        with none left."""
        with self._changed:
            self._changed.wait_for(
                lambda: self.disconnected or any(m.cmd_id == CMD_THREAD_SUSPEND
                                                 for m in self.messages[self._taken:]), timeout)
            if not any(m.cmd_id == CMD_THREAD_SUSPEND for m in self.messages[self._taken:]):
                if self.disconnected:
                    return None
                raise TimeoutError("neither a suspension nor the end of the program")
        return self.next_suspend(timeout)

    def suspends(self):
        """Every suspension received so far, parsed."""
        with self._changed:
            texts = [m.text for m in self.messages if m.cmd_id == CMD_THREAD_SUSPEND]
        return [parse_suspend(text) for text in texts]

    def threads(self):
        """The threads that pydevd has announced, in order."""
        with self._changed:
            texts = [m.text for m in self.messages if m.cmd_id == CMD_THREAD_CREATE]
        found = []
        for text in texts:
            found.extend(Thread(t.get("name"), t.get("id"))
                         for t in ET.fromstring(text).iter("thread"))
        return found

    def wait_disconnected(self, timeout=DEADLINE):
        """Waits until pydevd has closed the connection (the debugged program has ended)."""
        with self._changed:
            if not self._changed.wait_for(lambda: self.disconnected, timeout):
                raise TimeoutError("the debugger is still connected")

    # -- commands

    def run(self):
        """Lets pydevd start the program (after the breakpoints an IDE sets first)."""
        self.send(CMD_RUN, "")

    def set_breakpoint(self, file, line, breakpoint_id=None, func_name="None", condition=None,
                       expression=None, hit_condition=None, is_logpoint=False,
                       suspend_policy="NONE"):
        """Sends a line breakpoint; returns its id, which in LINE mode is its line and in ID mode
        a new one unless given."""
        file = os.fspath(file)
        if self.mode == "ID":
            if breakpoint_id is None:
                breakpoint_id = next(self._ids)
            fields = [breakpoint_id, "python-line", file, line, func_name, escaped(condition),
                      escaped(expression), escaped(hit_condition), is_logpoint, suspend_policy]
        else:
            breakpoint_id = line
            fields = ["python-line", file, line, func_name, suspend_policy, escaped(condition),
                      escaped(expression)]
        self.send(CMD_SET_BREAK, "\t".join(str(field) for field in fields))
        return breakpoint_id

    def remove_breakpoint(self, file, breakpoint_id):
        self.send(CMD_REMOVE_BREAK, f"python-line\t{os.fspath(file)}\t{breakpoint_id}")

    def resume(self, thread_id):
        self.send(CMD_THREAD_RUN, thread_id)

    def step_over(self, thread_id):
        self.send(CMD_STEP_OVER, thread_id)

    def step_into(self, thread_id):
        self.send(CMD_STEP_INTO, thread_id)

    def step_return(self, thread_id):
        self.send(CMD_STEP_RETURN, thread_id)

    def close(self):
        """Ends the connection, or stops listening when pydevd never connected."""
        with self._changed:
            connection = self._connection
        if connection is not None:
            connection.close()
        else:
            self._listener.close()

    def detach(self):
        """Stops this interpreter's pydevd and ends the connection."""
        import pydevd

        pydevd.stoptrace()
        self.close()


def attach(mode="ID", auto_resume=False):
    """A fake IDE with this interpreter's pydevd connected to it, the handshake done."""
    import pydevd

    ide = FakeIde(mode, auto_resume)
    pydevd.settrace("127.0.0.1", port=ide.port, suspend=False)
    ide.wait_for(CMD_VERSION)
    return ide


def breakpoint_table():
    """pydevd's table of line breakpoints: real path -> line -> breakpoint."""
    import pydevd

    return pydevd.get_global_debugger().breakpoints
