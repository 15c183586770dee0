#!/usr/bin/env python3
"""DEVELOPMENT AID ONLY: a throwaway fake of the dashboard API for looking at the page.

Not the product's server and not part of any test suite (scripts/test does not run
it). It serves the built static folder (build/test/customer_static, or --static)
on 127.0.0.1 with the dashboard's security headers and answers the dashboard routes with canned, shape-faithful JSON
held in memory, so the page can be opened in a headless browser while the real
server is being built. It applies the same host, origin, token and content-type
checks before reading a POST body, and logs each POST (path, Origin, outcome) to
stderr so a check can see what the page sent.

    python3 tests/dev/fake_dashboard_api.py [--port N] [--empty] [--stale-token-once] [--static DIR]

--empty             start like a new profile (no credentials, no rigs)
--stale-token-once  refuse the first POST as if the program had restarted with a new token
--static DIR        serve this static folder
"""

import argparse
import base64
import copy
import http.server
import json
import os
import secrets
import sys
import threading
import time

# The static folder the build assembles (its customer.js is joined from
# src/pricewright/customer_static/js/); --static names another.
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "test", "customer_static"))
FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/customer.css": ("customer.css", "text/css; charset=utf-8"),
    "/customer.js": ("customer.js", "text/javascript; charset=utf-8"),
}
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
MARKUP_NAME = 'Rig <img src=x onerror="document.title=\'pwned\'"> <b>Alpha</b>'
MARKUP_MODEL = "<script>document.title='pwned'</script>Antminer S19"

EVENTS = [
    ("rental_started", "info", "MiningRigRentals", "Rental started"),
    ("rental_ended", "info", "MiningRigRentals", "Rental ended"),
    ("protected_floor_block", "warning", "Vantrel", "Protected pricing held"),
    ("uncertain_price_write", "critical", "Vantrel", "Price change needs review"),
    ("miner_offline", "warning", "Supported paired miner", "Paired miner unavailable"),
    ("miner_recovered", "info", "Supported paired miner", "Paired miner recovered"),
    ("miner_temperature", "warning", "Supported paired miner", "High reported temperature"),
    ("miner_rejects", "warning", "Supported paired miner", "Rejected share increase"),
    ("rental_hashrate_mismatch", "warning", "MRR + supported paired miner", "Reported hashrate below listing"),
]

FIELD_CATALOG = [
    ("hashrate_hs", "H/s", "Existing read API access; exact reported sample window retained"),
    ("temperature_c", "C", "Existing read API; supported explicit temperature field"),
    ("accepted_shares", "shares (cumulative counter)", "Existing read API; no inferred time trend"),
    ("rejected_shares", "shares (cumulative counter)", "Existing read API; no inferred time trend"),
    ("pool_status", "reported state", "Existing read API; pool user/password/URL not exported"),
    ("reported_watts", "W (device reported; not calibrated AC)", "Nano REST power field only; never accepted cost watts"),
]

ADAPTER_CATALOG = {
    "orbisk_nano3s:v1": {
        "catalog_version": "vantrel-local-readonly-v1",
        "transport": "GET /api/system/info, private IPv4 port 80; no authentication or redirect fallback",
        "model_scope": "Reported Nano 3S model only; installed firmware/auth/power calibration unverified",
        "field_sources": {"hashrate_hs": "hashRate (live), hashRate_1m, hashRate_10m, hashRate_1h; GH/s to H/s",
                          "temperature_c": "tMax", "reported_watts": "power (uncalibrated)",
                          "accepted_shares": "sharesAccepted", "rejected_shares": "sharesRejected"},
        "read_commands": ["GET /api/system/info"],
        "write_features": [],
    },
    "cgminer:v1": {
        "catalog_version": "vantrel-local-readonly-v1",
        "transport": "Private IPv4 TCP 4028; JSON read commands only",
        "model_scope": "Per-model/firmware/API capability probe required; not universal miner support",
        "field_sources": {"hashrate_hs": "SUMMARY MHS 5s/GHS 5s/MHS av/GHS av; explicit unit conversion",
                          "temperature_c": "DEVS Temperature (maximum)", "accepted_shares": "SUMMARY Accepted",
                          "rejected_shares": "SUMMARY Rejected", "pool_status": "POOLS Status"},
        "read_commands": ["version", "summary", "devs", "pools", "check(stats)", "check(estats)",
                          "stats/estats only if Exists=Y and Access=Y"],
        "access": "CGMiner has no universal API key. Its API must already listen and permit this host; vendor auth is unsupported here.",
        "write_features": [],
    },
}


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def token(n=24):
    return base64.urlsafe_b64encode(secrets.token_bytes(n)).rstrip(b"=").decode()


def rig(rig_id, name, algo, display, unit, cap, region, online, rented, prices, hold=None):
    return {
        "rig_id": rig_id, "name": name, "algorithm": algo, "algorithm_display": display,
        "catalog_revision": "3f" * 32, "price_unit": unit, "capacity_unit": unit, "capacity": cap,
        "region": region, "online": online, "rented": rented, "currencies": list(prices.keys()),
        "listed_prices": {k: v for k, v in prices.items() if v}, "hold_reason": hold,
    }


def features(kind, caps, metrics):
    rows = []
    for name, unit, access in FIELD_CATALOG:
        rows.append({"feature": name, "status": caps.get(name, "unavailable"), "value": metrics.get(name),
                     "unit": unit, "source": metrics.get(name + "_source", ""), "required_access": access})
    return rows


def reading(kind, ip, model, serial):
    caps = {"version": "available", "summary": "available", "devs": "available", "pools": "available",
            "stats": "available (vendor fields not normalized)", "estats": "miner_command_unavailable_or_denied",
            "hashrate_hs": "available", "temperature_c": "available", "accepted_shares": "available",
            "rejected_shares": "available", "pool_status": "available", "reported_watts": "unavailable",
            "LED/power control": "unavailable: read-only adapter"}
    metrics = {"hashrate_hs": "104500000000000", "hashrate_window": "5s", "hashrate_source": "SUMMARY GHS 5s",
               "temperature_c": "71", "temperature_c_source": "DEVS Temperature",
               "accepted_shares": "182734", "accepted_shares_source": "SUMMARY Accepted",
               "rejected_shares": "41", "rejected_shares_source": "SUMMARY Rejected",
               "pool_status": ["Alive", "<i>Dead</i>"]}
    return {
        "adapter": kind, "ip": ip, "model": model, "firmware": "2023.05.11 <u>beta</u>", "api_version": "3.7",
        "software_version": "bmminer 2.0.0", "adapter_version": kind + ":v1", "physical_id": serial * 64,
        "identity_hint": "a1b2c3", "algorithm": "sha256", "catalog_key": "9c" * 32,
        "catalog_version": "vantrel-local-readonly-v1", "feature_table": features(kind, caps, metrics),
        "pairable": True, "capabilities": caps, "metrics": metrics,
        "permission": "Owner-selected private LAN; read-only API access already enabled on device",
    }


class Fake:
    def __init__(self, empty):
        self.lock = threading.Lock()
        self.csrf = token(32)
        self.credentials = not empty
        self.ui = {"rig_layout": "list", "rig_density": "comfortable"}
        self.automation = False
        self.unresolved = 0
        self.previews = {}
        self.candidates = {}
        self.pairs = []
        self.samples = {}
        now = int(time.time())
        self.all_rigs = [
            rig("101", MARKUP_NAME, "sha256", "SHA256", "th", "110", "eu", True, False,
                {"BTC": "0.0000041", "LTC": "0.00021"}),
            rig("9", "Scrypt box", "scrypt", "Scrypt", "gh", "9.5", "us-east", True, True, {"BTC": "0.00052"}),
            rig("250", "Old X11 rig", "", "Unknown", "", "", "ap", False, False, {"BTC": ""},
                hold="provider rig algorithm is missing or invalid"),
        ]
        self.rigs = [] if empty else sorted(self.all_rigs, key=lambda r: int(r["rig_id"]))
        self.policies = [] if empty else [{
            "rig_id": "101", "revision": 3, "power_watts": "3250", "electricity_usd_kwh": "0.11",
            "fixed_cost_usd_day": "0", "minimum_net_usd_day": "1.5", "fee_percent": "3", "premium_percent": "5",
            "min_native_price": "0.000003", "max_native_price": "0.00001", "currency": "BTC", "auto_enabled": False}]
        self.history = [] if empty else [
            {"at": now - 3600 * 5, "rig_id": "101", "currency": "BTC", "kind": "policy", "detail_code": "saved_automation_paused"},
            {"at": now - 3600 * 3, "rig_id": "101", "currency": "BTC", "kind": "price", "detail_code": "normalized_price_readback_verified"},
            {"at": now - 3600 * 2, "rig_id": "101", "currency": "BTC", "kind": "price", "detail_code": "readback_or_send_uncertain"},
        ]
        self.history.reverse()
        self.destinations = [] if empty else [
            {"id": "ab" * 16, "channel": "discord", "generation": 1, "consent": 1, "confirmed": 1, "canary": 0,
             "mask": "Discord \u20265678"},
            {"id": "cd" * 16, "channel": "email", "generation": 1, "consent": 1, "confirmed": 1, "canary": 1,
             "mask": "o***@example.org"},
        ]
        self.rules = [] if empty else [
            {"scope": "local", "code": "rental_started", "channel": "discord", "revision": 2, "enabled": 1,
             "cooldown": 600, "quiet_json": '{"enabled":true,"end":"07:00","start":"22:00","timezone":"Europe/Berlin"}',
             "quiet": {"enabled": True, "end": "07:00", "start": "22:00", "timezone": "Europe/Berlin"}},
            {"scope": "local", "code": "miner_offline", "channel": "email", "revision": 1, "enabled": 1,
             "cooldown": 900, "quiet_json": '{"enabled":false,"end":"07:00","start":"22:00","timezone":"UTC"}',
             "quiet": {"enabled": False, "end": "07:00", "start": "22:00", "timezone": "UTC"}},
        ]
        self.recent = [] if empty else [
            {"id": "d1", "event_id": "e" * 64, "destination_id": "ab" * 16, "state": "provider_accepted",
             "attempts": 1, "last_code": "", "created_at": now - 600, "code": "test_notification", "rig_id": ""},
            {"id": "d2", "event_id": "f" * 64, "destination_id": "cd" * 16, "state": "permanent_failure",
             "attempts": 3, "last_code": "<b>http_500</b>", "created_at": now - 7200, "code": "rental_started", "rig_id": "9"},
        ]
        self.managed_enabled = not empty
        self.managed = {"destinations": [{"id": "m1", "channel": "email", "generation": 1, "available": True}],
                        "channels": {"email": True, "push": False}} if not empty else \
            {"destinations": [], "channels": {"email": False, "push": False}}
        if not empty:
            self.pairs.append(self.pair_row(reading("cgminer", "192.168.1.20", MARKUP_MODEL, "a"), "101"))
            self.samples["a" * 64] = dict(reading("cgminer", "192.168.1.20", MARKUP_MODEL, "a"), observed_at=now - 12)

    # ---- records

    @staticmethod
    def pair_row(r, rig_id):
        keys = ["physical_id", "adapter", "ip", "model", "firmware", "api_version", "software_version",
                "adapter_version", "identity_hint", "algorithm", "catalog_key", "catalog_version"]
        row = {k: r[k] for k in keys}
        row["rig_id"] = rig_id
        return row

    def known_ids(self):
        return {r["rig_id"] for r in self.rigs}

    def device_view(self, checks):
        now = int(time.time())
        devices = []
        for row in self.pairs:
            sample = self.samples.get(row["physical_id"])
            age = now - sample["observed_at"] if sample else now
            fresh = bool(sample) and 0 <= age <= 60 and "error" not in sample
            current = row["rig_id"] in self.known_ids()
            status = ("listing_unavailable" if not current else sample["error"] if sample and "error" in sample
                      else "fresh" if fresh else "stale_refresh_required")
            caps = sample["capabilities"] if sample and sample.get("capabilities") else \
                {f[0]: "unavailable: " + status for f in FIELD_CATALOG}
            metrics = sample["metrics"] if sample else {}
            devices.append(dict(row, status=status, fresh=fresh, mapped_listing_current=current,
                                observed_at=sample["observed_at"] if sample else None, metrics=copy.deepcopy(metrics),
                                capabilities=copy.deepcopy(caps),
                                feature_table=(sample or {}).get("feature_table") or features(row["adapter"], caps, metrics)))
        aggregates = {}
        for rid in dict.fromkeys(d["rig_id"] for d in devices):
            group = [d for d in devices if d["rig_id"] == rid]
            active = [d for d in group if d["fresh"] and d["mapped_listing_current"]]
            complete = len(active) == len(group) and len(active) > 0
            agg = {"paired_devices": len(group), "fresh_devices": len(active),
                   "hashrate_hs": str(sum(int(d["metrics"]["hashrate_hs"]) for d in active)) if complete else None,
                   "hashrate_window": "5s" if complete else None, "algorithm": "sha256" if complete else None,
                   "status": "complete_read_only_preview" if complete else "unavailable_incomplete_or_stale",
                   "pricing_effect": "none; saved watts, MRR capacity and protected floor unchanged"}
            if checks:
                agg["delivery_limit"] = "Local miner telemetry is not pool-side rental delivery proof; pricing inputs unchanged"
                agg["rental_delivery_check"] = "MRR listing is not reported rented; no rental delivery comparison"
            aggregates[rid] = agg
        return {"devices": devices, "aggregates": aggregates, "read_only": True, "fresh_seconds": 60,
                "capability_catalog_version": "vantrel-local-readonly-v1", "adapter_catalog": ADAPTER_CATALOG,
                "automatic_monitoring": bool(self.pairs), "polling_interval_seconds": 30.0,
                "jitter_seconds": "0..5; queued devices may become stale"}

    def alert_view(self):
        return {"destinations": copy.deepcopy(self.destinations), "rules": copy.deepcopy(self.rules),
                "recent": copy.deepcopy(self.recent),
                "events": {c: {"severity": s, "source": src, "title": t} for c, s, src, t in EVENTS},
                "managed_enabled": self.managed_enabled, "managed": copy.deepcopy(self.managed), "last_error": "",
                "account_url": "https://vantrel.example/account/vantrel/alerts",
                "extras": "Nano 3S LED and firmware extras are unavailable in this application. Firmware emergency alerts remain independent."}

    def view(self):
        return {"product": "Orbisk Vantrel", "version": "0.1.0", "credential_configured": self.credentials,
                "rigs": copy.deepcopy(self.rigs), "policies": copy.deepcopy(self.policies),
                "local_devices": self.device_view(True), "alerts": self.alert_view(), "ui_preferences": dict(self.ui),
                "unresolved_writes": self.unresolved, "automatic_pricing_running": self.automation}

    def event(self, rig_id, currency, kind, detail):
        self.history.insert(0, {"at": int(time.time()), "rig_id": rig_id, "currency": currency, "kind": kind,
                                "detail_code": detail})

    def pause_all(self):
        for p in self.policies:
            if p["auto_enabled"]:
                p["auto_enabled"] = False
                p["revision"] += 1

    # ---- routes

    def dispatch(self, target, body):
        if target.startswith("/api/alerts/"):
            return self.alert_action(target[len("/api/alerts/"):], body)
        devices = {"/api/devices/view": "view", "/api/devices/inspect": "inspect", "/api/devices/discover": "discover",
                   "/api/devices/pair": "pair", "/api/devices/refresh": "refresh", "/api/devices/unpair": "unpair"}
        if target in devices:
            return self.device_action(devices[target], body)
        if target == "/api/settings/appearance":
            layout, density = text(body, "rig_layout", 16), text(body, "rig_density", 16)
            if layout not in ("list", "cards") or density not in ("compact", "comfortable"):
                raise Refused("appearance_invalid")
            self.ui = {"rig_layout": layout, "rig_density": density}
            return self.view()
        if target == "/api/credentials":
            key, secret = text(body, "api_key", 256), text(body, "api_secret", 256)
            if not (16 <= len(key.strip()) <= 256 and 16 <= len(secret.strip()) <= 256):
                raise Refused("API key and secret lengths are invalid")
            self.credentials = True
            self.rigs = []
            self.previews.clear()
            self.pause_all()
            return self.view()
        if target == "/api/rigs/refresh":
            if not self.credentials:
                raise Refused("mrr_credentials_required")
            self.rigs = sorted(copy.deepcopy(self.all_rigs), key=lambda r: int(r["rig_id"]))
            return self.view()
        if target == "/api/policy/save":
            rev = body.get("expected_revision")
            if not isinstance(rev, int) or isinstance(rev, bool):
                raise Refused("revision_invalid")
            rig_id = text(body, "rig_id", 20)
            policy = body.get("policy")
            confirm = body.get("confirm_automation") is True
            if rig_id not in self.known_ids():
                raise Refused("rig_not_discovered")
            if not isinstance(policy, dict):
                raise Refused("policy_fields_invalid")
            if policy.get("auto_enabled") and not confirm:
                raise Refused("automatic_pricing_confirmation_required")
            names = ["power_watts", "electricity_usd_kwh", "fixed_cost_usd_day", "minimum_net_usd_day", "fee_percent",
                     "premium_percent", "min_native_price", "max_native_price"]
            if set(policy) != set(names + ["currency", "auto_enabled"]) or not isinstance(policy["auto_enabled"], bool):
                raise Refused("policy_fields_invalid")
            out = {}
            for n in names:
                try:
                    v = float(policy[n])
                except (TypeError, ValueError):
                    raise Refused(n + "_invalid")
                if v < 0:
                    raise Refused(n + "_invalid")
                out[n] = str(policy[n]).strip()
            if float(out["min_native_price"]) > float(out["max_native_price"]):
                raise Refused("price_range_invalid")
            r = next(r for r in self.rigs if r["rig_id"] == rig_id)
            if policy["currency"] not in r["currencies"]:
                raise Refused("currency_not_enabled_on_listing")
            old = next((p for p in self.policies if p["rig_id"] == rig_id and p["currency"] == policy["currency"]), None)
            if (old["revision"] if old else 0) != rev:
                raise Refused("policy_revision_changed")
            doc = dict(out, currency=policy["currency"], auto_enabled=policy["auto_enabled"], revision=rev + 1)
            self.policies = [p for p in self.policies if p is not old] + [dict(doc, rig_id=rig_id)]
            self.policies.sort(key=lambda p: (p["rig_id"], p["currency"]))
            self.previews.clear()
            self.event(rig_id, policy["currency"], "policy", "saved_automation_paused")
            return doc
        if target == "/api/price/preview":
            rig_id, currency = text(body, "rig_id", 20), text(body, "currency", 5)
            pol = next((p for p in self.policies if p["rig_id"] == rig_id and p["currency"] == currency), None)
            if not pol or rig_id not in self.known_ids():
                raise Refused("rig_policy_required")
            r = next(r for r in self.rigs if r["rig_id"] == rig_id)
            if rig_id == "9":
                return {"decision": "hold", "reason": "market_thin", "rig_id": rig_id, "currency": currency,
                        "market_coverage": "0.41"}
            tok = token(24)
            now = int(time.time())
            self.previews[tok] = {"rig_id": rig_id, "currency": currency, "candidate": "0.0000043", "created_at": now}
            return {"decision": "price", "preview_token": tok, "rig_id": rig_id, "name": r["name"],
                    "algorithm": r["algorithm"], "currency": currency, "candidate_price": "0.0000043",
                    "current_price": r["listed_prices"].get(currency, "0"), "protected_floor": "0.0000031",
                    "premium_percent": pol["premium_percent"], "expires_at": now + 60, "market_coverage": "0.87",
                    "reason": "market_median_above_current"}
        if target == "/api/price/apply":
            tok = text(body, "preview_token", 256)
            confirm = body.get("confirm") is True
            p = self.previews.get(tok)
            if not p or int(time.time()) - p["created_at"] > 60:
                raise Refused("preview_expired")
            if not confirm:
                raise Refused("approval_required_or_changed")
            del self.previews[tok]
            for r in self.rigs:
                if r["rig_id"] == p["rig_id"]:
                    r["listed_prices"][p["currency"]] = p["candidate"]
            for r in self.all_rigs:
                if r["rig_id"] == p["rig_id"]:
                    r["listed_prices"][p["currency"]] = p["candidate"]
            self.event(p["rig_id"], p["currency"], "price", "normalized_price_readback_verified")
            return {"status": "verified", "rig_id": p["rig_id"], "currency": p["currency"], "price": p["candidate"],
                    "execution_id": token(24)}
        if target == "/api/market":
            rig_id, currency = text(body, "rig_id", 20), text(body, "currency", 5)
            r = next((r for r in self.rigs if r["rig_id"] == rig_id), None)
            if not r or r["hold_reason"] or currency not in r["currencies"]:
                raise Refused("rig_market_unavailable")
            listings = []
            for i in range(24):
                price = "%.7f" % (0.0000032 + i * 0.00000011)
                listings.append({"id": str(5000 + i), "name": "Market rig %d <em>fast</em>" % i, "region": "eu",
                                 "rented": i % 3 == 0, "price": price})
            listings.insert(6, {"id": rig_id, "name": r["name"], "region": r["region"], "rented": False,
                                "price": r["listed_prices"].get(currency, "")})
            return {"rig_id": rig_id, "algorithm": r["algorithm"], "currency": currency, "listings": listings}
        if target == "/api/rentals":
            hist = body.get("history") is True
            now = time.time()
            out = []
            for i in range(30 if hist else 2):
                t = time.gmtime(now - (i * 86400 * 1.7 if hist else i * 3600))
                out.append({"id": str(880000 + i), "rig_id": "9" if i % 2 else "101",
                            "status": "finished" if hist else "active", "start": time.strftime("%Y-%m-%d %H:%M:%S", t)})
            return out
        if target == "/api/history":
            return copy.deepcopy(self.history[:100])
        if target == "/api/automation/start":
            if not any(p["auto_enabled"] for p in self.policies):
                raise Refused("automatic_policy_required")
            self.automation = True
            return {"running": True}
        if target == "/api/automation/stop":
            self.automation = False
            self.pause_all()
            self.previews.clear()
            return {"stopped": True}
        raise Refused("route_not_found")

    def device_action(self, action, body):
        members = {"view": [], "inspect": ["adapter", "address"], "discover": ["adapter", "cidr"],
                   "pair": ["candidate_token", "rig_id"], "refresh": ["physical_id"], "unpair": ["physical_id"]}[action]
        payload = {m: text(body, m, 253) for m in members}
        consent = body.get("consent") is True
        confirm = body.get("confirm") is True
        now = int(time.time())
        if action == "view":
            return self.device_view(True)
        if action == "inspect":
            if not consent:
                raise Refused("local_connection_consent_required")
            if not payload["address"].startswith("192.168."):
                raise Refused("local_private_ipv4_required")
            r = reading(payload["adapter"], payload["address"], "Antminer S21 <b>Hyd</b>", "b")
            tok = token(24)
            self.candidates[tok] = dict(r, observed_at=now)
            return dict(r, observed_at=now, candidate_token=tok)
        if action == "discover":
            if not consent:
                raise Refused("local_discovery_consent_required")
            if not payload["cidr"].endswith("/28"):
                raise Refused("discovery_requires_private_subnet_slash28_or_smaller")
            cands = []
            for i, serial in enumerate(["c", "d"]):
                r = reading(payload["adapter"], "192.168.1.%d" % (3 + i), "Antminer L7", serial)
                if i == 1:
                    r["physical_id"], r["pairable"], r["identity_hint"] = "", False, ""
                tok = token(24)
                self.candidates[tok] = dict(r, observed_at=now)
                cands.append(dict(r, observed_at=now, candidate_token=tok))
            return {"scanned": 14, "candidates": cands, "read_only": True,
                    "note": "Identity probes only. Select a candidate to read capabilities before pairing."}
        if action == "pair":
            if not confirm or payload["rig_id"] not in self.known_ids():
                raise Refused("explicit_owned_listing_selection_required")
            c = self.candidates.get(payload["candidate_token"])
            if not c or not 0 <= now - c["observed_at"] <= 60:
                raise Refused("candidate_stale_inspect_again")
            if any(p["physical_id"] == c["physical_id"] for p in self.pairs):
                raise Refused("miner_already_paired_unpair_first")
            self.pairs.append(self.pair_row(c, payload["rig_id"]))
            self.samples[c["physical_id"]] = dict(c, observed_at=now)
            del self.candidates[payload["candidate_token"]]
            return self.device_view(False)
        if action == "refresh":
            row = next((p for p in self.pairs if p["physical_id"] == payload["physical_id"]), None)
            if not row:
                raise Refused("paired_device_not_found")
            self.samples[row["physical_id"]] = {"error": "miner_unreachable_or_timeout", "observed_at": now,
                                                "metrics": {}, "capabilities": {}}
            return self.device_view(False)
        if action == "unpair":
            if not confirm:
                raise Refused("explicit_unpair_confirmation_required")
            before = len(self.pairs)
            self.pairs = [p for p in self.pairs if p["physical_id"] != payload["physical_id"]]
            if len(self.pairs) == before:
                raise Refused("paired_device_not_found")
            self.samples.pop(payload["physical_id"], None)
            return self.device_view(False)
        raise Refused("local_device_action_invalid")

    def alert_action(self, action, data):
        now = int(time.time())
        if action == "view":
            return self.alert_view()
        if action == "discord":
            if set(data) != {"webhook", "consent"} or data.get("consent") is not True:
                raise Refused("alert_explicit_consent_required")
            w = data["webhook"]
            if not isinstance(w, str) or not w.startswith("https://discord.com/api/webhooks/"):
                raise Refused("alert_discord_webhook_invalid")
            if any(d["channel"] == "discord" and d["consent"] == 1 for d in self.destinations):
                raise Refused("alert_destination_capacity")
            self.destinations.append({"id": secrets.token_hex(16), "channel": "discord", "generation": 1, "consent": 1,
                                      "confirmed": 1, "canary": 0, "mask": "Discord \u2026" + w.split("/")[-2][-4:]})
            return self.alert_view()
        if action == "managed":
            if set(data) != {"consent"} or not isinstance(data["consent"], bool):
                raise Refused("alert_explicit_consent_required")
            self.managed_enabled = data["consent"]
            if not data["consent"]:
                for d in self.destinations:
                    if d["channel"] != "discord" and d["consent"] == 1:
                        d.update(consent=0, confirmed=0, canary=0, generation=d["generation"] + 1)
            return self.alert_view()
        if action == "rule":
            if set(data) != {"code", "channel", "enabled", "cooldown", "quiet"}:
                raise Refused("alert_rule_invalid")
            if data["channel"] != "discord":
                raise Refused("alert_managed_rules_use_account")
            cd = data["cooldown"]
            if not isinstance(data["enabled"], bool) or not isinstance(cd, int) or isinstance(cd, bool) or not 60 <= cd <= 86400:
                raise Refused("alert_rule_invalid")
            q = data["quiet"]
            if q.get("enabled") and q.get("start") == q.get("end"):
                raise Refused("alert_quiet_hours_equal")
            old = next((r for r in self.rules if r["code"] == data["code"] and r["channel"] == "discord"), None)
            rule = {"scope": "local", "code": data["code"], "channel": "discord",
                    "revision": old["revision"] + 1 if old else 1, "enabled": 1 if data["enabled"] else 0,
                    "cooldown": cd, "quiet_json": json.dumps(q, sort_keys=True, separators=(",", ":")), "quiet": q}
            self.rules = [r for r in self.rules if r is not old] + [rule]
            return self.alert_view()
        if action in ("test", "revoke", "confirm"):
            if set(data) != {"destination_id"}:
                raise Refused("alert_data_invalid")
            d = next((d for d in self.destinations if d["id"] == data["destination_id"]), None)
            if not d:
                raise Refused("alert_destination_not_found")
            if d["channel"] != "discord":
                raise Refused("alert_managed_consent_use_account")
            if action == "test":
                self.recent.insert(0, {"id": secrets.token_hex(4), "event_id": secrets.token_hex(32),
                                       "destination_id": d["id"], "state": "pending", "attempts": 0, "last_code": "",
                                       "created_at": now, "code": "test_notification", "rig_id": ""})
            elif action == "revoke":
                d.update(consent=0, confirmed=0, canary=0, generation=d["generation"] + 1)
            else:
                if not any(r["destination_id"] == d["id"] and r["code"] == "test_notification" and
                           r["state"] == "provider_accepted" for r in self.recent):
                    raise Refused("alert_test_arrival_not_ready")
                d.update(confirmed=1, canary=1)
            return self.alert_view()
        if action == "pairing":
            if data or not self.managed_enabled:
                raise Refused("alert_managed_opt_in_required")
            return {"pairing_code": "QX7-<b>42</b>", "expires_in": 600, "instructions": "<script>x()</script>Enter the code in the app",
                    "links": {"ios": "app://pair"}}
        raise Refused("alert_action_invalid")


def text(body, name, limit):
    v = body.get(name)
    if not isinstance(v, str) or len(v) > limit:
        raise Refused("field_invalid")
    return v


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "FakeDashboard"
    fake = None
    stale_once = False

    def log_message(self, fmt, *args):
        pass

    def headers_out(self, status, ctype, length):
        self.send_response(status)
        for k, v in (("Content-Type", ctype), ("Content-Length", str(length)), ("Cache-Control", "no-store"),
                     ("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                     ("Referrer-Policy", "no-referrer"), ("Cross-Origin-Resource-Policy", "same-origin"),
                     ("Content-Security-Policy", CSP)):
            self.send_header(k, v)
        self.end_headers()

    def send_json(self, status, obj):
        data = json.dumps(obj, separators=(",", ":"), ensure_ascii=True).encode()
        self.headers_out(status, "application/json; charset=utf-8", len(data))
        self.wfile.write(data)

    def same_host(self):
        return self.headers.get("Host") == "127.0.0.1:%d" % self.server.server_address[1]

    def do_GET(self):
        if not self.same_host():
            return self.send_json(403, {"error": "origin_forbidden"})
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path == "/api/bootstrap":
            with self.fake.lock:
                return self.send_json(200, {"csrf": self.fake.csrf, "view": self.fake.view()})
        if path in FILES:
            name, ctype = FILES[path]
            with open(os.path.join(ROOT, name), "rb") as handle:
                data = handle.read()
            self.headers_out(200, ctype, len(data))
            return self.wfile.write(data)
        self.send_json(404, {"error": "not_found"})

    def do_POST(self):
        port = self.server.server_address[1]
        origin = self.headers.get("Origin")
        ok = (self.same_host() and origin == "http://127.0.0.1:%d" % port and
              self.headers.get("X-Vantrel-CSRF") == self.fake.csrf and
              (self.headers.get("Content-Type") or "").split(";", 1)[0] == "application/json")
        if ok and Handler.stale_once:
            Handler.stale_once = False
            self.fake.csrf = token(32)  # as if the program had restarted
            ok = False
        if not ok:
            sys.stderr.write("POST %s origin=%s -> 403\n" % (self.path, origin))
            return self.send_json(403, {"error": "origin_or_session_forbidden"})
        try:
            length = int(self.headers.get("Content-Length", "-1"))
            if not 0 <= length <= 32768:
                raise Refused("request_size_invalid")
            body = json.loads(self.rfile.read(length).decode("utf-8"))
            if not isinstance(body, dict):
                raise Refused("request_invalid")
            with self.fake.lock:
                result = self.fake.dispatch(self.path, body)
            sys.stderr.write("POST %s origin=%s -> 200\n" % (self.path, origin))
            self.send_json(200, {"ok": True, "result": result})
        except Refused as r:
            sys.stderr.write("POST %s origin=%s -> 400 %s\n" % (self.path, origin, r.code))
            self.send_json(400, {"ok": False, "error": r.code})
        except ValueError:
            self.send_json(400, {"ok": False, "error": "request_invalid"})


def main():
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--empty", action="store_true")
    parser.add_argument("--stale-token-once", action="store_true")
    parser.add_argument("--static", default=ROOT)
    args = parser.parse_args()
    ROOT = os.path.abspath(args.static)
    Handler.fake = Fake(args.empty)
    Handler.stale_once = args.stale_token_once
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("http://127.0.0.1:%d/" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
