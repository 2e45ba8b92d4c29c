#!/usr/bin/env python3
"""The property list embedded in quenvar-tap and its entitlements, read as macOS
reads them: exactly three string entries, a reverse-DNS identifier ending in
".tap", the bundle name, the usage text shown when asking for consent; the
audio-input entitlement set to true."""
import plistlib
import sys

USAGE = ("Quenvar écoute la sortie de ton DAW pour afficher le niveau, la phase "
         "et la balance tonale en temps réel.")


def main(info_path, entitlements_path):
    problems = []
    with open(info_path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'):
        problems.append("Info.plist is not an XML 1.0 UTF-8 property list")
    info = plistlib.loads(raw)
    if sorted(info) != ["CFBundleIdentifier", "CFBundleName", "NSAudioCaptureUsageDescription"]:
        problems.append(f"Info.plist keys: {sorted(info)}")
    if not all(isinstance(v, str) for v in info.values()):
        problems.append("Info.plist entries must all be strings")
    ident = info.get("CFBundleIdentifier", "")
    parts = ident.split(".")
    if not ident.endswith(".tap") or len(parts) < 3 or not all(parts):
        problems.append(f"CFBundleIdentifier {ident!r} is not reverse-DNS ending in .tap")
    if info.get("CFBundleName") != "quenvar-tap":
        problems.append(f"CFBundleName {info.get('CFBundleName')!r}")
    if info.get("NSAudioCaptureUsageDescription") != USAGE:
        problems.append(f"NSAudioCaptureUsageDescription {info.get('NSAudioCaptureUsageDescription')!r}")
    with open(entitlements_path, "rb") as f:
        entitlements = plistlib.load(f)
    if entitlements.get("com.apple.security.device.audio-input") is not True:
        problems.append("entitlement com.apple.security.device.audio-input is not true")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
