#!/usr/bin/python3
"""Presses one of the printer application's action buttons in headless Chromium.

Usage: webbutton.py CHROMIUM URL ACTION SCREENSHOT.png

Opens URL, finds the form whose hidden "action" field is ACTION (as "print-test-page" on a
printer's page), presses its button as a user would (the form carries its session token) and
prints the page's status banner as JSON. The page after pressing is saved as a PNG screenshot.
"""

import json
import sys

sys.dont_write_bytecode = True  # nothing left in the source tree
from webdefaults import Browser  # noqa: E402


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    chromium, url, action, screenshot = sys.argv[1:5]
    with Browser(chromium) as browser:
        browser.open(url)
        found = browser.press("""
(() => {
  const field = document.querySelector('form input[name=action][value=%s]');
  if (!field) return false;
  field.form.querySelector('[type=submit]').click();
  return true;
})()""" % json.dumps(action))
        if not found:
            print(json.dumps({"error": "no button for " + action}))
            return 1
        status = browser.banner()
        browser.screenshot(screenshot)
        print(json.dumps({"status": status}))
        return 0


if __name__ == "__main__":
    sys.exit(main())
