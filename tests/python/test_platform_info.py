"""What the build knows of its platform: the constant, the predicates, the separator of path
components in display texts and the signals the engine handles."""

import signal

from tovarin.vessik.support import platform_info


def test_the_linux_build():
    assert (platform_info.PLATFORM_WINDOWS, platform_info.PLATFORM_LINUX, platform_info.PLATFORM_BSD,
            platform_info.PLATFORM_DARWIN, platform_info.PLATFORM_UNKNOWN) == (
        "windows", "linux", "bsd", "darwin", "unknown")
    assert platform_info.get_platform() == platform_info.__platform__ == "linux"
    assert platform_info.is_linux()
    assert not (platform_info.is_windows() or platform_info.is_darwin() or platform_info.is_bsd())
    assert platform_info.PATH_SEPARATOR == "/"


def test_the_linux_signal_table_in_order():
    assert platform_info.signals == [
        signal.SIGRTMIN, signal.SIGHUP, signal.SIGQUIT, signal.SIGILL, signal.SIGINT,
        signal.SIGTRAP, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1,
        signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM, signal.SIGTERM]
    # The numbers are the interpreter's own, usable with its signal module.
    assert all(isinstance(number, int) and signal.Signals(number) == number
               for number in platform_info.signals)
