#!/usr/bin/env python3
"""Benchmarks of quenvar-tap on a private, headless PipeWire server
(tests/pipewire/harness/pw-env.sh), against pw-record in the same run.

  pw_bench.py cpu     [--quantum N] [--runs R] [--seconds S] [--socket]
      CPU per captured second of quenvar-tap and of pw-record capturing the
      same fake Spotify stream at once, from the per-thread scheduler
      statistics (/proc/PID/task/*/schedstat) over a steady window that
      leaves start-up out; per thread: CPU and wake-ups (voluntary context
      switches, /proc/PID/task/*/status) a second. Beside them, two floors
      from bench/null_client, capturing the same stream: a client that takes
      every buffer and does nothing with it (what any client pays to be
      woken once per cycle), and one that only writes each buffer to its
      drained standard output from the data thread (the least a tool that
      streams every cycle to a pipe can cost); and each tool's cost above
      the first floor. --socket: every tool's standard output is a local
      stream socket instead of a pipe.
  pw_bench.py latency [--quantum N] [--runs R]
      From the fake application's first non-silent buffer (the time its
      process callback made it) to the first non-silent bytes on each tool's
      standard output.
  pw_bench.py streams [--runs R] [--seconds S] [--count N]
      quenvar-tap's CPU with N application streams playing (one Spotify, the
      others unknown players) against its CPU with Spotify alone.

--quantum forces the graph's cycle (frames); without it, the harness's
default cycle. Medians over the runs; the machine's load is printed.
"""
import argparse
import glob
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV_SCRIPT = os.path.join(ROOT, "tests/pipewire/harness/pw-env.sh")
BUILD = os.environ.get("QUENVAR_BUILD", os.path.join(ROOT, "build/normal"))
TAP = os.path.join(BUILD, "quenvar-tap")
PLAYER = os.path.join(BUILD, "bench/onset_player")
FLOOR = os.path.join(BUILD, "bench/null_client")
RATE = 48000


class Server:
    def __init__(self, quantum):
        self.dir = subprocess.check_output([ENV_SCRIPT, "start", "", str(os.getpid())], text=True).strip()
        self.env = dict(os.environ)
        for line in subprocess.check_output([ENV_SCRIPT, "env", self.dir], text=True).splitlines():
            if line.startswith("export "):
                key, value = line[len("export "):].split("=", 1)
                self.env[key] = value.strip("'")
            elif line.startswith("unset "):
                for key in line.split()[1:]:
                    self.env.pop(key, None)
        self.procs = []
        if quantum:
            subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum)],
                           env=self.env, check=True, stdout=subprocess.DEVNULL)

    def play(self, app, hz):
        return int(subprocess.check_output([ENV_SCRIPT, "play", self.dir, app, str(hz)], env=self.env, text=True))

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, env=self.env, **kw)
        self.procs.append(proc)
        return proc

    def kill(self, pid):
        subprocess.run([ENV_SCRIPT, "kill", self.dir, str(pid)], env=self.env)

    def serial_of(self, pid, timeout=5.0):
        """object.serial of the node of the client with that PID."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            objects = json.loads(subprocess.check_output(["pw-dump"], env=self.env, text=True) or "[]")
            clients = {o["id"] for o in objects if o["type"].endswith("Client")
                       and o.get("info", {}).get("props", {}).get("pipewire.sec.pid") == pid}
            for o in objects:
                props = o.get("info", {}).get("props", {})
                if o["type"].endswith("Node") and props.get("client.id") in clients:
                    return props["object.serial"]
            time.sleep(0.05)
        raise RuntimeError("no stream for PID %d" % pid)

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(3)
                except subprocess.TimeoutExpired:
                    proc.kill()
        subprocess.run([ENV_SCRIPT, "stop", self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def threads(pid):
    """{thread name: (ns on CPU, wake-ups)} of every thread of a process. A
    wake-up is a voluntary context switch: the thread slept and was woken
    (switches forced by other load are left out)."""
    result = {}
    for task in sorted(glob.glob("/proc/%d/task/*" % pid), key=lambda t: int(t.rsplit("/", 1)[1])):
        try:
            name = open(task + "/comm").read().strip()
            ns = int(open(task + "/schedstat").read().split()[0])
            wakes = next(int(line.split()[1]) for line in open(task + "/status")
                         if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue
        key = name
        while key in result:
            key += "'"
        result[key] = (ns, wakes)
    return result


def drain(proc, fd=None):
    """Reads a child's standard output (or our end of its socket) promptly,
    as a meter would."""
    def run():
        source = proc.stdout.fileno() if fd is None else fd
        while os.read(source, 1 << 16):
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def tap_args(target="spotify"):
    return [TAP, "--target", target]


def record_args(serial):
    return ["pw-record", "--target", str(serial), "--format", "f32", "--rate", str(RATE), "--channels", "2", "-"]


def output(use_socket):
    """(our end, the child's standard output): a pipe, or a local stream
    socket pair, as some parents' runtimes give their children."""
    if not use_socket:
        return None, subprocess.PIPE
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    return ours, theirs


def window(pids, seconds):
    before = {pid: threads(pid) for pid in pids}
    time.sleep(seconds)
    after = {pid: threads(pid) for pid in pids}
    out = {}
    for pid in pids:
        per = {}
        for name, (ns, runs) in after[pid].items():
            ns0, runs0 = before[pid].get(name, (0, 0))
            per[name] = ((ns - ns0) / seconds / 1e6, (runs - runs0) / seconds)  # ms/s, wake-ups/s
        out[pid] = per
    return out


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def wait_started(proc_err_path, timeout=25.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if '"started"' in open(proc_err_path).read():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("quenvar-tap did not start: " + open(proc_err_path).read())


def print_threads(label, samples):
    names = sorted({name for sample in samples for name in sample})
    for name in names:
        ms = statistics.median(sample.get(name, (0, 0))[0] for sample in samples)
        runs = statistics.median(sample.get(name, (0, 0))[1] for sample in samples)
        if ms > 0 or runs > 0:
            print("    %-12s %-16s %7.3f ms/s  %6.1f wake-ups/s" % (label, name, ms, runs))


def cmd_cpu(args):
    print("cpu: quantum %s, %d runs of %.0f s (after %.0f s of start-up), standard output a %s; %s"
          % (args.quantum or "default", args.runs, args.seconds, args.warmup,
             "local socket" if args.socket else "pipe", load()))
    tap_ms, rec_ms, floor_ms, writer_ms, ratios, above = [], [], [], [], [], []
    tap_threads, rec_threads = [], []
    for run in range(args.runs):
        server = Server(args.quantum)
        try:
            app = server.play("spotify", 440)
            serial = server.serial_of(app)
            err = os.path.join(server.dir, "tap.err")
            outputs = [output(args.socket) for _ in range(3)]
            tap = server.spawn(tap_args(), stdout=outputs[0][1], stderr=open(err, "w"))
            rec = server.spawn(record_args(serial), stdout=outputs[1][1], stderr=subprocess.DEVNULL)
            floor = server.spawn([FLOOR, str(serial)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            writer = server.spawn([FLOOR, str(serial), "--write"], stdout=outputs[2][1], stderr=subprocess.DEVNULL)
            for proc, (ours, theirs) in zip((tap, rec, writer), outputs):
                if ours is None:
                    drain(proc)
                else:
                    theirs.close()
                    drain(proc, ours.fileno())
            wait_started(err)
            time.sleep(args.warmup)
            pids = (tap.pid, rec.pid, floor.pid, writer.pid)
            result = window(pids, args.seconds)
            t, r, f, w = (sum(ms for ms, _ in result[pid].values()) for pid in pids)
            tap_ms.append(t), rec_ms.append(r), floor_ms.append(f), writer_ms.append(w), ratios.append(t / r)
            above.append((t - f) / (r - f) if r > f else float("nan"))
            tap_threads.append(result[tap.pid]), rec_threads.append(result[rec.pid])
            print("  run %d: quenvar-tap %.3f ms/s, pw-record %.3f ms/s, ratio %.2f; floors %.3f and %.3f ms/s "
                  "(%.2f and %.2f of pw-record)" % (run + 1, t, r, t / r, f, w, f / r, w / r))
        finally:
            server.stop()
    print("  median: quenvar-tap %.3f ms per captured second, pw-record %.3f, ratio %.2f (aim <= 0.6); %s"
          % (statistics.median(tap_ms), statistics.median(rec_ms), statistics.median(ratios), load()))
    print("  floors: taking the buffers %.3f ms/s (%.2f of pw-record), and writing them %.3f ms/s (%.2f); above "
          "the first, quenvar-tap costs %.2f of what pw-record costs above it"
          % (statistics.median(floor_ms), statistics.median(f / r for f, r in zip(floor_ms, rec_ms)),
             statistics.median(writer_ms), statistics.median(w / r for w, r in zip(writer_ms, rec_ms)),
             statistics.median(above)))
    print("  per thread (medians):")
    print_threads("quenvar-tap", tap_threads)
    print_threads("pw-record", rec_threads)


def first_sound(procs, timeout):
    """CLOCK_MONOTONIC time of the first non-zero byte on each pipe."""
    fds = {proc.stdout.fileno(): name for name, proc in procs.items()}
    for fd in fds:
        os.set_blocking(fd, False)
    found = {}
    deadline = time.monotonic() + timeout
    while len(found) < len(fds) and time.monotonic() < deadline:
        ready, _, _ = select.select(list(fds), [], [], 0.1)
        now = time.monotonic_ns()
        for fd in ready:
            try:
                data = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            if fds[fd] not in found and data.strip(b"\0"):
                found[fds[fd]] = now
    return found


def cmd_latency(args):
    print("latency: quantum %s, %d runs; %s" % (args.quantum or "default", args.runs, load()))
    lat = {"quenvar-tap": [], "pw-record": []}
    for run in range(args.runs):
        server = Server(args.quantum)
        try:
            player = server.spawn([PLAYER, str(args.quantum or 1024)], stdout=subprocess.PIPE)
            serial = server.serial_of(player.pid)
            err = os.path.join(server.dir, "tap.err")
            procs = {
                "quenvar-tap": server.spawn(tap_args(), stdout=subprocess.PIPE, stderr=open(err, "w")),
                "pw-record": server.spawn(record_args(serial), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL),
            }
            wait_started(err)
            # Both read silence for a while, then the tone starts.
            first_sound(procs, 1.5)
            player.send_signal(signal.SIGUSR1)
            found = first_sound(procs, 3.0)
            onset = int(player.stdout.readline())
            line = "  run %d:" % (run + 1)
            for name, t in found.items():
                lat[name].append((t - onset) / 1e6)
                line += " %s %.3f ms" % (name, (t - onset) / 1e6)
            print(line)
        finally:
            server.stop()
    print("  median: " + ", ".join("%s %.3f ms" % (name, statistics.median(v)) for name, v in lat.items() if v)
          + " (aim <= 1 ms); " + load())


def cmd_streams(args):
    print("streams: %d runs of %.0f s, 1 stream vs %d; %s" % (args.runs, args.seconds, args.count, load()))
    ones, manys, ratios = [], [], []
    for run in range(args.runs):
        server = Server(args.quantum)
        try:
            server.play("spotify", 440)

            def measure():
                err = os.path.join(server.dir, "tap.err")
                tap = server.spawn(tap_args(), stdout=subprocess.PIPE, stderr=open(err, "w"))
                drain(tap)
                wait_started(err)
                time.sleep(args.warmup)
                result = window([tap.pid], args.seconds)[tap.pid]
                tap.terminate()
                tap.wait(5)
                return sum(ms for ms, _ in result.values())

            one = measure()
            others = [server.play("other", 200 + 10 * i) for i in range(args.count - 1)]
            time.sleep(2.0)
            many = measure()
            for pid in others:
                server.kill(pid)
            ones.append(one), manys.append(many), ratios.append(many / one)
            print("  run %d: 1 stream %.3f ms/s, %d streams %.3f ms/s, ratio %.2f"
                  % (run + 1, one, args.count, many, many / one))
        finally:
            server.stop()
    print("  median: 1 stream %.3f ms/s, %d streams %.3f ms/s, ratio %.2f (aim <= 1.2); %s"
          % (statistics.median(ones), args.count, statistics.median(manys), statistics.median(ratios), load()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["cpu", "latency", "streams"])
    parser.add_argument("--quantum", type=int, default=0)
    parser.add_argument("--runs", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--socket", action="store_true", help="cpu: standard output a local socket, not a pipe")
    args = parser.parse_args()
    for path in (TAP, PLAYER, FLOOR):
        if not os.access(path, os.X_OK):
            sys.exit("pw_bench.py: %s is missing (build it: ninja -C %s quenvar-tap onset_player null_client)" % (path, BUILD))
    if not args.runs:
        args.runs = {"cpu": 5, "latency": 15, "streams": 3}[args.what]
    {"cpu": cmd_cpu, "latency": cmd_latency, "streams": cmd_streams}[args.what](args)


if __name__ == "__main__":
    main()
