"""Solid-colour top-level windows on the X display ($DISPLAY) for screen and window capture tests.

Prints "PORT 0", then answers one line per command read from standard input:
  create X Y W H R G B [PARENT]   a window filled with that colour (mapped unless it has a parent
                                  that is not the root), owned by this process (_NET_WM_PID);
                                  answers "ok <window id>"
  map ID | unmap ID | raise ID | destroy ID
  reparent ID                     moves the window to the root (unmapped)
  configure ID X Y W H            moves and resizes the window
  title ID TEXT                   sets its title (_NET_WM_NAME, UTF-8)
  pid                             answers "ok <this process's id>"
  quit
Every command is answered once the server has carried it out; the windows go when it ends.
"""
import os
import sys

from Xlib import X, Xatom, display


def main():
    connection = display.Display()
    screen = connection.screen()
    windows = {}
    pid_atom = connection.intern_atom("_NET_WM_PID")
    name_atom = connection.intern_atom("_NET_WM_NAME")
    utf8_atom = connection.intern_atom("UTF8_STRING")

    def colour(r, g, b):
        return (int(r) << 16) | (int(g) << 8) | int(b)

    print("PORT 0", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        reply = "ok"
        try:
            if command == "create":
                x, y, w, h = (int(v) for v in args[:4])
                parent = screen.root
                if len(args) >= 8:
                    parent = windows[int(args[7])]
                window = parent.create_window(
                    x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                    background_pixel=colour(*args[4:7]), override_redirect=True)
                window.change_property(pid_atom, Xatom.CARDINAL, 32, [os.getpid()])
                windows[window.id] = window
                window.map()
                reply = f"ok {window.id}"
            elif command in ("map", "unmap", "raise", "destroy"):
                window = windows[int(args[0])]
                if command == "map":
                    window.map()
                elif command == "unmap":
                    window.unmap()
                elif command == "raise":
                    window.configure(stack_mode=X.Above)
                else:
                    window.destroy()
                    del windows[int(args[0])]
            elif command == "configure":
                x, y, w, h = (int(v) for v in args[1:5])
                windows[int(args[0])].configure(x=x, y=y, width=w, height=h)
            elif command == "title":
                text = line.split(None, 2)[2].rstrip("\n")
                windows[int(args[0])].change_property(name_atom, utf8_atom, 8, text.encode())
            elif command == "pid":
                reply = f"ok {os.getpid()}"
            elif command == "reparent":
                window = windows[int(args[0])]
                window.unmap()
                window.reparent(screen.root, 0, 0)
            elif command == "quit":
                break
            else:
                reply = "unknown"
            connection.sync()
        except Exception as error:  # report, keep serving
            reply = f"error {error}"
        print(reply, flush=True)


if __name__ == "__main__":
    main()
