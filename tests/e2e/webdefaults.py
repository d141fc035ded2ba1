#!/usr/bin/python3
"""Drives the printer application's printing defaults page in headless Chromium.

Usage: webdefaults.py CHROMIUM URL SCREENSHOT.png NAME=VALUE...

Opens URL, checks that the form offers a field for every NAME, sets each field as a user would
(checkbox ticked for "true", option chosen, number typed), submits the form with its own button
(and so its session token), reloads the page and prints the fields' values as JSON, with the
labels a user reads: each field's row heading ("NAME") and each choice's text ("NAME.VALUE"). The page
after the change is saved as a PNG screenshot. Talks to Chromium over --remote-debugging-pipe,
so it needs nothing beyond Python's standard library.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def high(fd):
    """The descriptor moved to a number of 10 or more."""
    import fcntl
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return moved


class Browser:
    """Headless Chromium with a profile of its own; use it with "with", which removes both."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="vlchromium.")
        profile = self.profile
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # Out of the way of descriptors 3 and 4, which the browser's ends become.
        to_child_r = high(to_child_r)
        from_child_w = high(from_child_w)

        # The pipe protocol uses descriptors 3 (commands) and 4 (replies) of the browser.
        def wire():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)
        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-pipe", "--user-data-dir=" + profile,
             "--window-size=1200,1600", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4, to_child_r, from_child_w), preexec_fn=wire)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self.read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def read(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.from_child, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its debugging pipe")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\0", 1)
        return json.loads(text)

    def wait_event(self, name, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == name:
                    del self.events[i]
                    return e
            self.events.append(self.read())
        raise RuntimeError("no " + name + " within " + str(timeout) + " s")

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                 "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def forget_loads(self):
        """Drops page loads already seen, so that the next wait is for a new one."""
        self.events = [e for e in self.events if e.get("method") != "Page.loadEventFired"]

    def navigate(self, url):
        self.forget_loads()
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def press(self, expression):
        """Evaluates expression, which clicks a button and returns true when it found one, and
        waits for the page the click loads. Returns what expression returned."""
        self.forget_loads()
        pressed = self.evaluate(expression)
        if pressed:
            self.wait_event("Page.loadEventFired")
        return pressed

    def open(self, url):
        """A page of its own, attached, with page and runtime events, at url."""
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.navigate(url)

    def banner(self):
        """The page's status banner, empty when it has none."""
        return self.evaluate("(document.querySelector('.banner') || {}).textContent || ''")

    def screenshot(self, path):
        shot = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass  # the browser is gone already
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


FIELDS_JS = """
(() => {
  const out = {};
  for (const el of document.querySelectorAll('form#form [name]')) {
    if (el.name === 'session' || (el.type === 'radio' && !el.checked)) continue;
    out[el.name] = el.type === 'checkbox' ? String(el.checked) : el.value;
  }
  return out;
})()
"""

LABELS_JS = """
(() => {
  const out = {};
  for (const el of document.querySelectorAll('form#form [name]')) {
    const th = el.closest('tr') && el.closest('tr').querySelector('th');
    if (th) out[el.name] = th.textContent.trim();
    for (const o of (el.options || [])) out[el.name + '.' + o.value] = o.textContent.trim();
  }
  return out;
})()
"""


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    chromium, url, screenshot = sys.argv[1:4]
    wanted = dict(arg.split("=", 1) for arg in sys.argv[4:])
    with Browser(chromium) as browser:
        browser.open(url)
        before = browser.evaluate(FIELDS_JS)
        missing = [name for name in wanted if name not in before]
        if missing:
            print(json.dumps({"error": "no field for " + ", ".join(missing), "fields": before}))
            return 1
        for name, value in wanted.items():
            browser.evaluate("""
(() => {
  const el = document.querySelector('form#form [name=%s]');
  el.focus();
  if (el.type === 'checkbox') el.checked = %s; else el.value = %s;
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
})()""" % (json.dumps(name), "true" if value == "true" else "false", json.dumps(value)))
        browser.press("(() => { document.querySelector('form#form [type=submit]').click();"
                      " return true; })()")
        status = browser.banner()
        browser.navigate(url)
        after = browser.evaluate(FIELDS_JS)
        labels = browser.evaluate(LABELS_JS)
        browser.screenshot(screenshot)
        print(json.dumps({"before": before, "after": after, "labels": labels, "status": status}))
        return 0


if __name__ == "__main__":
    sys.exit(main())
