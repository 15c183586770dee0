#!/usr/bin/env python3
"""DEVELOPMENT AID ONLY: drives the dashboard page in headless Debian chromium against
tests/dev/fake_dashboard_api.py and writes screenshots, using the DevTools protocol
over a tiny standard-library WebSocket client.

Not part of scripts/test. It reports console messages, exceptions, CSP reports and
every request whose host is not 127.0.0.1, and fails when there is any.

    python3 tests/dev/page_check.py [--out DIR]
"""

import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


class Socket:
    """A minimal WebSocket client: text frames, client masking, no extensions."""

    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key))
        self.sock.sendall(request.encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += self.sock.recv(1)
        assert b" 101 " in reply.split(b"\r\n")[0], reply
        self.buffer = b""

    def send(self, text):
        data = text.encode()
        header = bytes([0x81])
        n = len(data)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self.read_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.read_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.read_exact(8))[0]
            payload = self.read_exact(n)
            message += payload
            if b0 & 0x80:
                return message.decode()


class Page:
    def __init__(self, ws_url):
        self.ws = Socket(ws_url)
        self.next_id = 0
        self.console = []
        self.requests = []

    def call(self, method, **params):
        self.next_id += 1
        my = self.next_id
        self.ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.event(msg)

    def event(self, msg):
        method = msg.get("method")
        p = msg.get("params", {})
        if method == "Runtime.consoleAPICalled":
            self.console.append(("console." + p.get("type", ""), " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))))
        elif method == "Runtime.exceptionThrown":
            self.console.append(("exception", json.dumps(p.get("exceptionDetails", {}))[:400]))
        elif method == "Log.entryAdded":
            e = p.get("entry", {})
            self.console.append(("log." + e.get("level", "") + "." + e.get("source", ""), e.get("text", "") + " " + e.get("url", "")))
        elif method == "Network.requestWillBeSent":
            self.requests.append(p.get("request", {}).get("url", ""))

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("js failed: %s\n%s" % (expression, r["exceptionDetails"]))
        return r.get("result", {}).get("value")

    def wait(self, expression, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.js(expression):
                return True
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for: " + expression)

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.js("1")
            time.sleep(0.05)

    def shot(self, path, width, height, scale=1, dark=False, full=True):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=scale, mobile=False)
        self.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}])
        self.pump(0.3)
        params = {"format": "png"}
        if full:
            size = self.js("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            params["clip"] = {"x": 0, "y": 0, "width": max(width, size[0]), "height": min(size[1], 6000), "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as handle:
            handle.write(base64.b64decode(data))


def start_fake(*flags):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_dashboard_api.py")] + list(flags),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = proc.stdout.readline().strip()
    return proc, url


def start_browser(profile):
    proc = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                             "--no-first-run", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                             "--window-size=1366,900", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(200):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.05)
    port = int(open(port_file).read().split()[0])
    targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
    page = next(t for t in targets if t["type"] == "page")
    return proc, page["webSocketDebuggerUrl"]


def stop_session(browser, fake, profile):
    browser.terminate()
    browser.wait()
    fake.terminate()
    fake.wait()
    shutil.rmtree(profile, ignore_errors=True)


def open_page(ws_url, url, hash_):
    page = Page(ws_url)
    for domain in ("Runtime", "Log", "Page", "Network"):
        page.call(domain + ".enable")
    page.call("Emulation.setDeviceMetricsOverride", width=1366, height=900, deviceScaleFactor=1, mobile=False)
    page.call("Page.navigate", url=url + "#" + hash_)
    page.wait("document.readyState === 'complete' && !!document.querySelector('[role=tab][aria-selected=true]')")
    return page


def click(page, selector):
    page.js("document.querySelector(%s).click()" % json.dumps(selector))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "dashboard-shots"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    problems = []
    fake, url = start_fake()
    profile = tempfile.mkdtemp(prefix="page-check-")
    browser, ws = start_browser(profile)
    try:
        p = open_page(ws, url, "rigs")
        out = lambda name: os.path.join(args.out, name)
        p.wait("document.querySelector('#rigs-list table') !== null")
        # outside markup stays text
        assert p.js("document.title") != "pwned"
        assert "<img" in p.js("document.querySelector('#rigs-list').textContent")
        assert p.js("document.querySelectorAll('#rigs-list img, #rigs-list b').length") == 0
        p.shot(out("rigs-desktop.png"), 1366, 900)
        p.shot(out("rigs-narrow.png"), 390, 844)
        p.shot(out("rigs-desktop-dark.png"), 1366, 900, dark=True)
        p.shot(out("rigs-zoom200.png"), 683, 450, scale=2)

        # appearance: cards and compact, saved and applied from the returned view
        p.js("document.getElementById('rig-layout').value='cards'; document.getElementById('rig-density').value='compact'")
        click(p, "#appearance-form button[type=submit]")
        p.wait("document.querySelector('#rigs-list.layout-cards.compact .rig-cards') !== null")
        p.shot(out("rigs-cards.png"), 1366, 900)

        # pricing: a policy field refusal shown next to its field
        click(p, "#tab-pricing")
        p.js("document.getElementById('pricing-rig').value='101'; document.getElementById('pricing-rig').dispatchEvent(new Event('change'))")
        p.wait("document.getElementById('p-power_watts').value === '3250'")
        p.js("document.getElementById('p-power_watts').value='lots'")
        click(p, "#policy-save")
        p.wait("document.getElementById('e-power_watts').textContent.length > 0")
        assert "power_watts_invalid" in p.js("document.getElementById('policy-feedback').textContent")
        # automation needs the explicit confirmation before anything is sent
        p.js("document.getElementById('p-power_watts').value='3250'; var a=document.getElementById('p-auto_enabled'); a.checked=true; a.dispatchEvent(new Event('change'))")
        click(p, "#policy-save")
        p.wait("document.getElementById('e-auto_enabled').textContent.length > 0")
        p.js("document.getElementById('p-confirm_automation').checked=true")
        click(p, "#policy-save")
        p.wait("document.getElementById('policy-feedback').textContent.includes('revision 4')")
        # start and stop automation
        click(p, "#automation-start")
        p.wait("document.getElementById('automation-feedback').textContent.includes('running')")
        assert p.js("document.getElementById('status-strip').textContent.includes('running')")
        click(p, "#automation-stop")
        p.wait("document.getElementById('automation-feedback').textContent.includes('stopped')")
        p.wait("document.getElementById('policy-revision').textContent.includes('revision 5')")
        # preview, then apply with the confirmation
        click(p, "#preview-run")
        p.wait("!document.getElementById('apply-form').hidden")
        assert "left" in p.js("document.getElementById('preview-expiry').textContent")
        p.shot(out("pricing-preview.png"), 1366, 900)
        click(p, "#apply-run")
        p.wait("document.getElementById('apply-feedback').textContent.includes('Tick the confirmation')")
        p.js("document.getElementById('apply-confirm').checked=true")
        click(p, "#apply-run")
        p.wait("document.getElementById('receipt').textContent.includes('verified')")
        p.wait("document.querySelectorAll('#price-chart svg circle').length >= 2")
        p.shot(out("pricing-applied.png"), 1366, 900)
        p.shot(out("pricing-narrow.png"), 390, 844)
        # a rig whose advisor holds
        p.js("document.getElementById('pricing-rig').value='9'; document.getElementById('pricing-rig').dispatchEvent(new Event('change'))")

        # market with a refusal for a held rig, then a real answer
        click(p, "#tab-market")
        p.js("document.getElementById('market-rig').value='250'; document.getElementById('market-rig').dispatchEvent(new Event('change'))")
        click(p, "#market-form button[type=submit]")
        p.wait("document.getElementById('market-feedback').textContent.includes('rig_market_unavailable')")
        p.js("document.getElementById('market-rig').value='101'; document.getElementById('market-rig').dispatchEvent(new Event('change'))")
        click(p, "#market-form button[type=submit]")
        p.wait("document.querySelector('#market-result svg rect.own') !== null")
        assert p.js("document.querySelectorAll('#market-result em').length") == 0
        p.shot(out("market-desktop.png"), 1366, 900)
        p.shot(out("market-narrow.png"), 390, 844)

        click(p, "#tab-rentals")
        p.js("document.getElementById('rentals-past').checked=true")
        click(p, "#rentals-form button[type=submit]")
        p.wait("document.querySelector('#rentals-result svg rect') !== null")
        p.shot(out("rentals-desktop.png"), 1366, 900)

        click(p, "#tab-history")
        p.wait("document.querySelector('#history-result table') !== null")
        p.shot(out("history-desktop.png"), 1366, 900)

        # local miners: inspect with consent, pair with confirmation, read, unpair
        click(p, "#tab-devices")
        p.wait("document.querySelector('#devices-list .rig-card') !== null")
        assert p.js("document.querySelectorAll('#devices-list script, #devices-list i').length") == 0
        p.js("document.getElementById('inspect-address').value='192.168.1.30'")
        click(p, "#inspect-form button[type=submit]")
        p.wait("document.getElementById('inspect-feedback').textContent.includes('consent') || document.getElementById('inspect-feedback').textContent.includes('Tick')")
        p.js("document.getElementById('inspect-consent').checked=true")
        click(p, "#inspect-form button[type=submit]")
        p.wait("document.querySelector('#candidates form') !== null")
        p.shot(out("devices-candidate.png"), 1366, 900)
        p.js("var f=document.querySelector('#candidates form'); f.querySelector('select').value='101'; f.querySelector('input[type=checkbox]').checked=true; f.querySelector('button').click()")
        p.wait("document.querySelectorAll('#devices-list .rig-card').length === 2")
        p.wait("document.getElementById('devices-aggregates').textContent.includes('rental')")
        p.js("document.querySelector('#devices-list .rig-card button').click()")
        p.wait("document.getElementById('devices-list').textContent.includes('miner_unreachable_or_timeout')")
        p.js("document.querySelectorAll('#devices-list .rig-card')[1].querySelectorAll('button')[1].click()")
        p.wait("document.getElementById('confirm-dialog').open")
        click(p, "#confirm-ok")
        try:
            p.wait("document.querySelectorAll('#devices-list .rig-card').length === 1")
        except RuntimeError:
            print(p.js("document.getElementById('panel-devices').innerText"))
            print(p.js("document.getElementById('confirm-dialog').open + ' ' + document.getElementById('confirm-dialog').returnValue"))
            raise
        p.js("document.getElementById('discover-cidr').value='192.168.1.0/28'; document.getElementById('discover-consent').checked=true")
        click(p, "#discover-form button[type=submit]")
        p.wait("document.querySelectorAll('#candidates article').length === 2")
        p.shot(out("devices-desktop.png"), 1366, 900)
        p.shot(out("devices-narrow.png"), 390, 844)

        # alerts: rule save, test, confirm, pairing reply as text
        click(p, "#tab-alerts")
        p.wait("document.querySelector('#alerts-body form') !== null")
        p.js("var f=document.querySelector('#alerts-body form.rig-card'); f.querySelector('input[type=number]').value='59'; f.querySelector('button').click()")
        p.wait("document.querySelector('#alerts-body form.rig-card .feedback.error') !== null")
        p.js("var f=document.querySelector('#alerts-body form.rig-card'); f.querySelector('input[type=number]').value='900'; f.querySelector('button').click()")
        p.wait("document.getElementById('alerts-feedback').textContent.includes('saved')")
        p.js("Array.from(document.querySelectorAll('#alerts-body button')).find(b => b.textContent === 'Send test').click()")
        p.wait("document.getElementById('alerts-feedback').textContent.includes('Test queued')")
        p.js("Array.from(document.querySelectorAll('#alerts-body button')).find(b => b.textContent === 'Confirm arrival').click()")
        p.wait("document.getElementById('alerts-feedback').textContent.includes('confirmed')")
        p.js("Array.from(document.querySelectorAll('#alerts-body button')).find(b => b.textContent === 'Get pairing data').click()")
        p.wait("document.getElementById('pairing-reply') && document.getElementById('pairing-reply').textContent.includes('QX7')")
        assert p.js("document.querySelectorAll('#pairing-reply b, #pairing-reply script').length") == 0
        p.shot(out("alerts-desktop.png"), 1366, 900)
        p.shot(out("alerts-narrow.png"), 390, 844)
        p.shot(out("alerts-dark.png"), 1366, 900, dark=True)

        # credentials
        click(p, "#tab-settings")
        p.js("document.getElementById('api-key').value='short'; document.getElementById('api-secret').value='alsoshort'")
        click(p, "#credentials-form button[type=submit]")
        p.wait("document.getElementById('credentials-feedback').textContent.includes('API key and secret lengths are invalid')")
        p.js("document.getElementById('api-key').value='k'.repeat(24); document.getElementById('api-secret').value='s'.repeat(32)")
        click(p, "#credentials-form button[type=submit]")
        p.wait("document.getElementById('credentials-feedback').textContent.includes('Credentials saved')")
        assert p.js("document.getElementById('api-secret').value") == ""
        p.shot(out("settings-desktop.png"), 1366, 900)
        assert p.js("document.title") != "pwned"

        # keyboard: arrow keys move between tabs
        p.js("document.getElementById('tab-settings').focus()")
        p.call("Input.dispatchKeyEvent", type="keyDown", key="ArrowRight", code="ArrowRight", windowsVirtualKeyCode=39)
        p.call("Input.dispatchKeyEvent", type="keyUp", key="ArrowRight", code="ArrowRight", windowsVirtualKeyCode=39)
        p.wait("document.activeElement.id === 'tab-rigs'")
        p.pump(0.5)
        # Chromium itself logs every 4xx answer as a network error; the refusals provoked above are expected.
        expected = ("/api/policy/save", "/api/market", "/api/credentials")
        problems += [("console", c) for c in p.console
                     if not (c[0] == "log.error.network" and "status of 400" in c[1] and c[1].strip().endswith(expected))]
        problems += [("request", u) for u in p.requests if not u.startswith(url.rstrip("/")) and not u.startswith("data:")]
    finally:
        stop_session(browser, fake, profile)

    # a new profile: no credentials, no rigs, the page says what to do first
    fake, url = start_fake("--empty")
    profile = tempfile.mkdtemp(prefix="page-check-")
    browser, ws = start_browser(profile)
    try:
        p = open_page(ws, url, "rigs")
        p.wait("document.getElementById('rigs-callout').textContent.includes('API key')")
        p.shot(os.path.join(args.out, "empty-rigs.png"), 1366, 900)
        click(p, "#tab-pricing")
        p.wait("document.getElementById('policy-revision').textContent.includes('Refresh')")
        p.shot(os.path.join(args.out, "empty-pricing.png"), 390, 844)
        click(p, "#tab-alerts")
        p.wait("document.querySelector('#discord-webhook') !== null")
        p.shot(os.path.join(args.out, "empty-alerts.png"), 1366, 900)
        p.pump(0.3)
        problems += [("console", c) for c in p.console]
    finally:
        stop_session(browser, fake, profile)

    # a refused token: the page reloads bootstrap and recovers by itself
    fake, url = start_fake("--stale-token-once")
    profile = tempfile.mkdtemp(prefix="page-check-")
    browser, ws = start_browser(profile)
    try:
        p = open_page(ws, url, "history")
        p.wait("document.querySelector('#history-result table') !== null")
        problems += [("console", c) for c in p.console if "403" not in c[1]]
    finally:
        browser.terminate()
        browser.wait()
        fake.terminate()
        log = fake.stderr.read()
        fake.wait()
        shutil.rmtree(profile, ignore_errors=True)
    lines = [l for l in log.splitlines() if l.startswith("POST /api/history")]
    if len(lines) != 2 or "403" not in lines[0] or "200" not in lines[1]:
        problems.append(("recovery", log))
    origins = {l.split("origin=")[1].split(" ")[0] for l in log.splitlines() if "origin=" in l}
    if origins != {url.rstrip("/")}:
        problems.append(("origin", repr(origins)))

    for kind, text in problems:
        print("PROBLEM %s: %s" % (kind, text))
    print("screenshots in %s" % args.out)
    print("%d passed, %d failed" % (1 if not problems else 0, 1 if problems else 0))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
