#!/usr/bin/python3
"""Installs as a screen reader user would: starts PROGRAM with its accessibility bridge on, finds
its window on the accessibility bus (AT-SPI), writes the role and name of each widget there to
REPORT, one "<role>: <name>" line each, and presses its buttons through the bus: Install, OK in
the completion box, then Exit. Exits with the program's status, or 2 when it could not go on.

    install_through_atspi.py REPORT PROGRAM [ARGUMENT...]

PROGRAM may be one that starts the installer, such as bwrap or the shipped file's stub: the
window is looked for in PROGRAM's process or any of its descendants.

Run it on a session bus of its own (dbus-run-session): the accessibility bus is started on it.
The program's standard output is descriptor 3 where that is open, so that it stays apart from
what the buses' daemons print.
"""

import os
import subprocess
import sys
import time

import pyatspi

WINDOW_TITLE = "Updater for Tavena"
BOX_TITLE = "Information"
REPORTED_ROLES = ("label", "progress bar", "push button")
TIMEOUT = 60  # seconds, for each thing awaited
POLL = 0.1
CANNOT_GO_ON = 2
PROGRAM_OUTPUT = 3


def program_output():
    """Where the program's standard output goes: PROGRAM_OUTPUT when it is open, else ours."""
    try:
        os.fstat(PROGRAM_OUTPUT)
        return PROGRAM_OUTPUT
    except OSError:
        return None


def widgets(accessible):
    """Every accessible below `accessible`, in tree order."""
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is None:
            continue
        yield child
        yield from widgets(child)


def await_value(find, what, program):
    """The first value that `find` yields other than None, asked again until TIMEOUT or until
    `program` ends."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline and program.poll() is None:
        try:
            found = find()
        except Exception:  # the tree changes under the walk: look again
            found = None
        if found is not None:
            return found
        time.sleep(POLL)
    raise RuntimeError(f"no {what} while the program ran, within {TIMEOUT} s")


def descends_from(pid, ancestor):
    """Whether process `pid` is `ancestor` or one of its descendants."""
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def window(pid, title):
    """The top-level window named `title` of the program `pid` or a descendant of it, or None."""
    for application in pyatspi.Registry.getDesktop(0):
        if application is None or not descends_from(application.get_process_id(), pid):
            continue
        for index in range(application.childCount):
            top = application.getChildAtIndex(index)
            if top is not None and top.name == title:
                return top
    return None


def button(container, name):
    """The push button named `name` in `container`, or None."""
    for widget in widgets(container):
        if widget.getRoleName() == "push button" and widget.name == name:
            return widget
    return None


def press(widget):
    """Does the widget's first action, its press."""
    widget.queryAction().doAction(0)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    report, program = sys.argv[1], sys.argv[2:]
    environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    installer = subprocess.Popen(program, env=environment, stdout=program_output())
    try:
        main_window = await_value(lambda: window(installer.pid, WINDOW_TITLE), "window", installer)
        install = await_value(lambda: button(main_window, "Install"), "Install button", installer)
        with open(report, "w", encoding="utf-8") as out:
            for widget in widgets(main_window):
                if widget.getRoleName() in REPORTED_ROLES:
                    out.write(f"{widget.getRoleName()}: {widget.name}\n")
        press(install)
        box = await_value(lambda: window(installer.pid, BOX_TITLE), "completion box", installer)
        press(await_value(lambda: button(box, "OK"), "OK button", installer))
        # The button turns into Exit once the box is gone; a press before that is ignored.
        exit_button = await_value(lambda: button(main_window, "Exit"), "Exit button", installer)
        deadline = time.monotonic() + TIMEOUT
        while installer.poll() is None and time.monotonic() < deadline:
            try:
                press(exit_button)
            except Exception:  # gone with the program meanwhile
                pass
            time.sleep(POLL)
        return installer.wait(timeout=TIMEOUT)
    except Exception as error:
        print(f"install_through_atspi: {error}", file=sys.stderr)
        return CANNOT_GO_ON
    finally:
        if installer.poll() is None:
            installer.kill()
            installer.wait()


if __name__ == "__main__":
    sys.exit(main())
