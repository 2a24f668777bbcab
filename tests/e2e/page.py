"""The program's page under WebKitWebDriver: elements found the way a user names them (a
button's text, a field's label) and used with WebDriver's own click and typing."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from shell_driver import Session  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

FIND = {
    # a button or menu item by its text or label
    "button": """
      const name = arguments[0];
      const all = [...document.querySelectorAll('button, [role=menuitem], a')];
      return all.find(b => b.textContent.trim() === name || b.getAttribute('aria-label') === name) || null;""",
    # a form control by its label's text
    "field": """
      const name = arguments[0];
      const labels = [...document.querySelectorAll('label')];
      const label = labels.find(l => l.textContent.trim() === name)
        || labels.find(l => l.textContent.trim().startsWith(name));
      return (label && (label.control || label.querySelector('input,select,textarea')))
        || document.querySelector(`[aria-label="${CSS.escape(name)}"]`) || null;""",
    # an option of the select labelled arguments[0] whose text is arguments[1]
    "option": """
      const labels = [...document.querySelectorAll('label')];
      const label = labels.find(l => l.textContent.trim() === arguments[0]);
      const select = label && label.control;
      return select ? [...select.options].find(o => o.textContent.trim() === arguments[1]) || null : null;""",
    "css": "return document.querySelector(arguments[0]);",
}


class Page(Session):
    def sync(self, script, *args, timeout=15):
        return self.call("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)},
                         timeout=timeout)

    def find(self, kind, *args):
        found = self.sync(FIND[kind], *args)
        return found.get(ELEMENT) if isinstance(found, dict) else None

    def wait(self, kind, *args, timeout=15):
        end = time.monotonic() + timeout
        while True:
            eid = self.find(kind, *args)
            if eid or time.monotonic() > end:
                return eid
            time.sleep(0.1)

    def click(self, kind, *args, timeout=15):
        # as a user would: a control greyed out while a command runs is clicked once it is
        # enabled again (WebDriver's click on a disabled button does nothing, silently)
        end = time.monotonic() + timeout
        while True:
            eid = self.wait(kind, *args, timeout=max(0.0, end - time.monotonic()))
            if eid and self.sync("return !arguments[0].disabled;", {ELEMENT: eid}) is not False:
                break
            if time.monotonic() > end:
                raise AssertionError(f"no {kind} {args}" if not eid else f"{kind} {args} stays disabled")
            time.sleep(0.1)
        answer = self.call("POST", f"/session/{self.id}/element/{eid}/click")
        if isinstance(answer, dict) and "error" in answer:
            raise AssertionError(f"click on {kind} {args}: {answer['error']}")

    def fill(self, label, text, timeout=15):
        eid = self.wait("field", label, timeout=timeout)
        if not eid:
            raise AssertionError(f"no field {label!r}")
        self.call("POST", f"/session/{self.id}/element/{eid}/clear")
        answer = self.call("POST", f"/session/{self.id}/element/{eid}/value", {"text": text})
        if isinstance(answer, dict) and "error" in answer:
            raise AssertionError(f"typing into {label!r}: {answer['error']}")

    def choose(self, label, option, timeout=15):
        self.click("option", label, option, timeout=timeout)

    def headings(self):
        got = self.sync("return [...document.querySelectorAll('h1,h2')].map(h => h.textContent.trim());")
        return got if isinstance(got, list) else []

    def wait_heading(self, name, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if name in self.headings():
                return True
            time.sleep(0.1)
        return False

    def text(self, css):
        return self.sync("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def count(self, css):
        return self.sync("return document.querySelectorAll(arguments[0]).length;", css)

    def screenshot(self, path):
        import base64
        shot = self.call("GET", f"/session/{self.id}/screenshot", timeout=10)
        if isinstance(shot, str):
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot))
