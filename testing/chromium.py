"""Headless Chromium driven through its DevTools protocol, for the tests and
the benchmark of the map viewer.

The protocol runs over a pipe (--remote-debugging-pipe: the browser reads
commands from its fd 3 and writes answers to its fd 4, each message JSON
ended by a NUL), so no WebSocket client is needed: Python's standard
library does all. WebGL runs on SwiftShader, Chromium's software renderer,
the same on every machine.
"""

import base64
import fcntl
import json
import os
import queue
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import zlib


def find_chromium():
    """The Chromium binary: $KORVID_CHROMIUM, or chromium on the PATH; None."""
    named = os.environ.get("KORVID_CHROMIUM")
    if named:
        return named if shutil.which(named) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class BrowserError(Exception):
    pass


class Chromium:
    """One headless browser with one page. Events of the page are kept in
    `events`; `errors()` lists those that report an error."""

    def __init__(self, binary, width=1200, height=800, timeout=60):
        self.timeout = timeout
        self.width, self.height = width, height
        self.profile = tempfile.mkdtemp(prefix="korvid-chromium-")
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # Above 4, so that placing them at 3 and 4 in the child clobbers
        # neither.
        child_in = _dup_above(to_browser_r, 10)
        child_out = _dup_above(from_browser_w, 10)
        for fd in (to_browser_r, from_browser_w):
            os.close(fd)

        def place_pipes():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        args = [
            binary,
            "--headless",
            "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile,
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--mute-audio",
            "--hide-scrollbars",
            "--force-device-scale-factor=1",
            "--use-angle=swiftshader",
            "--enable-unsafe-swiftshader",
            "--window-size=%d,%d" % (width, height),
        ]
        # Chromium's sandbox refuses to start as root.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        self.process = subprocess.Popen(
            args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=False,
            preexec_fn=place_pipes,
        )
        os.close(child_in)
        os.close(child_out)
        self.commands = os.fdopen(to_browser_w, "wb", buffering=0)
        self.answers = os.fdopen(from_browser_r, "rb", buffering=0)
        self.next_id = 0
        self.pending = {}
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        self.session = self.call(
            "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}, session=False
        )["sessionId"]
        for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
            self.call(domain)
        self.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
        )

    def _read(self):
        buffer = b""
        while True:
            chunk = self.answers.read(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                data = json.loads(message)
                with self.lock:
                    if "id" in data and data["id"] in self.pending:
                        self.pending[data["id"]].put(data)
                    else:
                        self.events.append(data)

    def call(self, method, params=None, session=True):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            answer = queue.Queue()
            self.pending[ident] = answer
        message = {"id": ident, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self.commands.write(json.dumps(message).encode() + b"\0")
        try:
            data = answer.get(timeout=self.timeout)
        except queue.Empty:
            raise BrowserError("no answer to %s within %d s" % (method, self.timeout))
        finally:
            with self.lock:
                del self.pending[ident]
        if "error" in data:
            raise BrowserError("%s: %s" % (method, data["error"].get("message")))
        return data.get("result", {})

    def evaluate(self, expression, await_promise=False):
        """The value of a JavaScript expression in the page (JSON-able)."""
        result = self.call(
            "Runtime.evaluate",
            {"expression": expression, "returnByValue": True, "awaitPromise": await_promise},
        )
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError("%s: %s" % (expression[:60], text))
        return result["result"].get("value")

    def open(self, path):
        """Opens a file and waits for its load event."""
        with self.lock:
            self.events.clear()
        self.call("Page.navigate", {"url": "file://" + os.path.abspath(path)})
        deadline = time.time() + self.timeout
        while time.time() < deadline:
            with self.lock:
                if any(e.get("method") == "Page.loadEventFired" for e in self.events):
                    return
            time.sleep(0.01)
        raise BrowserError("%s did not load within %d s" % (path, self.timeout))

    def errors(self):
        """Console errors, uncaught exceptions and error log entries so far."""
        found = []
        with self.lock:
            events = list(self.events)
        for event in events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                found.append(
                    "exception: "
                    + (details.get("exception", {}).get("description") or details.get("text", ""))
                )
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(
                    "console.error: "
                    + " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
                )
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                found.append("log: " + params["entry"].get("text", ""))
        return found

    def screenshot(self):
        """The page as it shows: (width, height, rows of RGB bytes)."""
        data = self.call("Page.captureScreenshot", {"format": "png", "optimizeForSpeed": True})
        return decode_png(base64.b64decode(data["data"]))

    def screenshot_png(self):
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])

    def click(self, x, y):
        """A left click at page pixel (x, y), through the browser's input."""
        base = {"x": x, "y": y, "button": "left", "clickCount": 1}
        self.call("Input.dispatchMouseEvent", dict(base, type="mouseMoved", button="none"))
        self.call("Input.dispatchMouseEvent", dict(base, type="mousePressed"))
        self.call("Input.dispatchMouseEvent", dict(base, type="mouseReleased"))

    def cpu_seconds(self):
        """Processor seconds (user and system) spent so far by the browser's
        processes that still run: on a machine shared with other work, the
        cost that wall-clock figures hide."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append((int(entry), fields))
        total, stack = 0, [self.process.pid]
        own = None
        try:
            with open("/proc/%d/stat" % self.process.pid) as f:
                own = f.read().rsplit(")", 1)[1].split()
        except OSError:
            pass
        if own:
            total += int(own[11]) + int(own[12])
        while stack:
            for pid, fields in children.get(stack.pop(), []):
                total += int(fields[11]) + int(fields[12])
                stack.append(pid)
        return total / os.sysconf("SC_CLK_TCK")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for stream in (self.commands, self.answers):
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _dup_above(fd, lowest):
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, lowest)


def decode_png(data):
    """(width, height, rows): an 8-bit RGB or RGBA PNG, not interlaced, as
    rows of RGB bytes. Enough for Chromium's screenshots."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, [], None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG: depth %d, colour type %d" % (depth, colour))
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(b"".join(idat))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1 : start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                row[i] = (row[i] + row[i - channels]) & 255
        elif kind == 2:
            row = bytearray((a + b) & 255 for a, b in zip(row, previous))
        elif kind == 3:
            for i in range(stride):
                left = row[i - channels] if i >= channels else 0
                row[i] = (row[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = row[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + predictor) & 255
        previous = row
        rgb = bytearray(row)
        if channels == 4:
            del rgb[3::4]
        rows.append(bytes(rgb))
    return width, height, rows
