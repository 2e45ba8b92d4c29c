#!/usr/bin/env python3
"""Benchmarks of quenvar-tap on a private, headless PipeWire server
(tests/pipewire/harness/pw-env.sh), against pw-record and two floors in the
same run.

Every tool captures the same fake Spotify stream at once, and each one's
standard output is read by a reader of its own: a separate process blocked in
read(), as a real parent is (a reader in this script's threads would change
what the writers pay). The floors are bench/null_client: a client that takes
every buffer and does nothing (what any client pays to be woken once per
cycle), and one that only writes each buffer, interleaved, to its standard
output from its data thread (the least a tool that streams every cycle to a
pipe can cost). All read the same client configuration (real-time data
thread where the system grants it).

  pw_bench.py cpu     [--quantum N] [--runs R] [--seconds S] [--socket] [--apart] [--no-rt]
      CPU per captured second of each tool, from the per-thread scheduler
      statistics (/proc/PID/task/*/schedstat) over a steady window that
      leaves start-up out; quenvar-tap's ratio to pw-record and to the
      writing floor, per run, with the median and quartiles; per thread: CPU,
      wake-ups (voluntary switches), preemptions (involuntary switches),
      migrations and write calls a second. --socket: every tool's standard
      output is a local stream socket instead of a pipe. --no-rt: every tool
      without its real-time data thread (PIPEWIRE_CONFIG_NAME=client.conf).
      --apart: each tool on a server of its own, all at once. On one server
      the four are followers of the same stream, and whichever finishes its
      cycle last wakes the graph's driver (an eventfd write that wakes a
      thread: about 20 us on an 8-vCPU VM, an eighth of a writer's cycle):
      the data threads' write calls beyond one a cycle count those wake-ups.
      Alone on a stream, as in use, every tool pays it every cycle.
  pw_bench.py latency [--quantum N] [--runs R]
      From the fake application's first non-silent buffer (the time its
      process callback made it) to the first non-silent bytes on each tool's
      standard output.
  pw_bench.py streams [--runs R] [--seconds S] [--count N]
      The cpu measurement with Spotify alone, then with N application
      streams playing (one Spotify, the others unknown players), the same
      processes running throughout: quenvar-tap's ratios to pw-record and to
      the writing floor in each, and how they change.
  pw_bench.py drops   [--quantum N] [--runs R] [--seconds S] [--busy B]
      Frames lost under load (B busy loops, default 8): the frames each tool
      delivered over a window against the graph's rate, for quenvar-tap and
      pw-record, each with its real-time data thread and without it
      (PIPEWIRE_CONFIG_NAME=client.conf).

  pw_bench.py memory  [--runs R]
      Resident memory of quenvar-tap and pw-record capturing the same stream
      in the same run (/proc/PID/status after the start-up window): VmRSS,
      and its anonymous, file-backed and shared parts; medians over runs.

  pw_bench.py soak    [--count N]
      A source that restarts again and again: quenvar-tap --target spotify
      runs while a fake Spotify process starts, plays for a moment and ends,
      N times (default 600). The capture's heap ([heap] and anonymous
      memory, /proc/PID/smaps_rollup and maps) after each tenth of the
      restarts: KiB per 100 restarts over the first half and the second
      (aim: 0 in the second, whatever the first), with its open files and
      threads.

  pw_bench.py start   [--quantum N] [--runs R]
      Starts quenvar-tap again and again on a stream that plays: how long
      from its "started" event (and from its spawn) to its first PCM byte.

  pw_bench.py burst   [--counts 1,10,50] [--runs R] [--seconds S] [--busy B]
      N quenvar-tap started at the same moment on one server (a fake
      Spotify playing), each with a reader of its own: how many start, the
      distribution of the time from each spawn to its "started" event and to
      its first PCM byte, and, over a steady window once all have started,
      the frames each delivered against the graph's rate (aim: every one at
      least 90 % of real time). --busy: B busy loops on top of the machine's
      own load for the whole run.

--quantum forces the graph's cycle (frames); without it, the harness's
default cycle. The machine's load is printed before and after.
"""

import argparse
import contextlib
import glob
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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

    def spawn(self, args, env=None, **kw):
        proc = subprocess.Popen(args, env=env or self.env, **kw)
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


def field_of(path, key):
    """The number after "key:" in a /proc file of "key: value" lines; 0 when
    the file or the key is missing."""
    try:
        for line in open(path):
            if line.startswith(key):
                return int(line.split(":")[1])
    except OSError:
        pass
    return 0


def task_stats(task):
    """(ns on CPU, wake-ups, preemptions, migrations, write calls) of one
    thread so far. A wake-up is a voluntary context switch (the thread slept
    and was woken), a preemption an involuntary one (other work took the
    CPU). Write calls (write(2) and the like) tell, on a data thread, who woke
    the graph's driver: one write a cycle is the tool's own output, one more
    the eventfd of the driver when this tool finished its cycle last."""
    ns = int(open(task + "/schedstat").read().split()[0])
    fields = {}
    for line in open(task + "/status"):
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
            key, value = line.split(":")
            fields[key] = int(value)
    migrations = field_of(task + "/sched", "se.nr_migrations")
    writes = field_of(task + "/io", "syscw")
    return (ns, fields["voluntary_ctxt_switches"], fields["nonvoluntary_ctxt_switches"], migrations, writes)


def threads(pid):
    """{thread name: task_stats} of every thread of a process; a thread's
    scheduling class is shown in its name when it is real-time (FIFO/RR)."""
    result = {}
    for task in sorted(glob.glob("/proc/%d/task/*" % pid), key=lambda t: int(t.rsplit("/", 1)[1])):
        try:
            name = open(task + "/comm").read().strip()
            stat = open(task + "/stat").read().rsplit(")", 1)[1].split()
            if int(stat[38]) in (1, 2):  # policy: SCHED_FIFO, SCHED_RR
                name += "[rt]"
            stats = task_stats(task)
        except (OSError, KeyError, IndexError, ValueError):
            continue
        key = name
        while key in result:
            key += "'"
        result[key] = stats
    return result


READER = """
import os, signal, sys, time
total = 0
def report(*_):
    os.write(1, b"%d %d\\n" % (total, time.monotonic_ns()))
signal.signal(signal.SIGUSR1, report)
while True:
    data = os.read(0, 1 << 16)
    if not data:
        break
    total += len(data)
"""


class Reader:
    """A parent's reader: a process of its own, blocked in read() on the
    tool's standard output (a pipe, or a local stream socket), counting the
    bytes; on demand it says how many it has read, and when."""

    def __init__(self, use_socket):
        if use_socket:
            ours, self.theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            source = ours.fileno()
        else:
            source, self.theirs = os.pipe()
        self.proc = subprocess.Popen([sys.executable, "-c", READER], stdin=source, stdout=subprocess.PIPE)
        if use_socket:
            ours.close()
        else:
            os.close(source)

    def tool_output(self):
        """The descriptor to give the tool as its standard output (given
        away once the tool has started: tool_started())."""
        return self.theirs if isinstance(self.theirs, int) else self.theirs.fileno()

    def tool_started(self):
        if isinstance(self.theirs, int):
            os.close(self.theirs)
        else:
            self.theirs.close()

    def count(self):
        """(bytes read so far, CLOCK_MONOTONIC ns)."""
        self.proc.send_signal(signal.SIGUSR1)
        line = self.proc.stdout.readline().split()
        return int(line[0]), int(line[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def tap_args(target="spotify"):
    return [TAP, "--target", target]


def record_args(serial):
    return ["pw-record", "--target", str(serial), "--format", "f32", "--rate", str(RATE), "--channels", "2", "-"]


TOOLS = ("quenvar-tap", "pw-record", "floor", "writer")


class Tools:
    """The tools of one run, each with its reader: quenvar-tap, pw-record,
    the taking floor and the writing floor. `places`: the server and the
    stream's serial for every tool (the same for all, or one server each)."""

    def __init__(self, places, use_socket, env=None):
        self.readers = []
        self.procs = {}
        errs = []
        for name in TOOLS:
            server, serial = places[name]
            args = {"quenvar-tap": tap_args(), "pw-record": record_args(serial), "floor": [FLOOR, str(serial)],
                    "writer": [FLOOR, str(serial), "--write"]}[name]
            if name == "floor":
                stdout = subprocess.DEVNULL
                reader = None
            else:
                reader = Reader(use_socket)
                stdout = reader.tool_output()
            stderr = subprocess.DEVNULL
            if name == "quenvar-tap":
                errs.append(os.path.join(server.dir, "tap.err"))
                stderr = open(errs[-1], "w")
            tool_env = dict(server.env, **env) if env else None
            self.procs[name] = server.spawn(args, stdout=stdout, stderr=stderr, env=tool_env)
            if reader:
                reader.tool_started()
                self.readers.append(reader)
        for err in errs:
            wait_started(err)

    def pids(self):
        return [proc.pid for proc in self.procs.values()]

    def stop(self):
        for reader in self.readers:
            reader.stop()


@contextlib.contextmanager
def tools_on_one_server(quantum):
    """(server, tools): a fresh server playing Spotify, the four tools on it."""
    server = Server(quantum)
    tools = None
    try:
        serial = server.serial_of(server.play("spotify", 440))
        tools = Tools({name: (server, serial) for name in TOOLS}, False)
        yield server, tools
    finally:
        if tools:
            tools.stop()
        server.stop()


def window(pids, seconds):
    before = {pid: threads(pid) for pid in pids}
    time.sleep(seconds)
    after = {pid: threads(pid) for pid in pids}
    out = {}
    for pid in pids:
        per = {}
        for name, now in after[pid].items():
            then = before[pid].get(name, (0, 0, 0, 0, 0))
            # ms/s, then wake-ups, preemptions, migrations and write calls a second
            per[name] = tuple((a - b) / seconds / (1e6 if i == 0 else 1) for i, (a, b) in enumerate(zip(now, then)))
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


def spread(values):
    """median (first quartile-third quartile) of a list."""
    if len(values) < 2:
        return "%.2f" % values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), q[0], q[2])


def print_threads(label, samples):
    names = sorted({name for sample in samples for name in sample})
    for name in names:
        cols = [statistics.median(sample.get(name, (0, 0, 0, 0, 0))[i] for sample in samples) for i in range(5)]
        if cols[0] > 0 or cols[1] > 0:
            print("    %-12s %-18s %7.3f ms/s  %6.1f wake-ups/s  %6.1f preempted/s  %6.1f migrations/s  %6.1f writes/s"
                  % (label, name, *cols))


def measure_tools(tools, seconds):
    """{tool: (ms/s, {thread: stats})} over one window."""
    result = window(tools.pids(), seconds)
    return {name: (sum(t[0] for t in result[proc.pid].values()), result[proc.pid])
            for name, proc in tools.procs.items()}


def print_ratios(runs):
    """runs: a list of measure_tools() results."""
    ms = {name: [run[name][0] for run in runs] for name in TOOLS}
    print("  CPU per captured second, median (quartiles) over %d runs:" % len(runs))
    for name in TOOLS:
        print("    %-12s %s ms/s" % (name, spread(ms[name])))
    tap, rec, floor, writer = (ms[name] for name in TOOLS)
    print("  quenvar-tap / pw-record:      %s" % spread([t / r for t, r in zip(tap, rec)]))
    print("  quenvar-tap / writing floor:  %s (aim <= 1.1)" % spread([t / w for t, w in zip(tap, writer)]))
    print("  writing floor / pw-record:    %s" % spread([w / r for w, r in zip(writer, rec)]))
    print("  taking floor / pw-record:     %s" % spread([f / r for f, r in zip(floor, rec)]))
    print("  per thread (medians):")
    for name in TOOLS:
        print_threads(name, [run[name][1] for run in runs])


def cmd_cpu(args):
    print("cpu: quantum %s, %d runs of %.0f s (after %.0f s of start-up), standard output a %s, data threads %s, %s; %s"
          % (args.quantum or "default", args.runs, args.seconds, args.warmup,
             "local socket" if args.socket else "pipe", "not real-time" if args.no_rt else "real-time",
             "one server each" if args.apart else "one server for all", load()))
    runs = []
    for run in range(args.runs):
        server = Server(args.quantum)
        tools = None
        extra = []
        try:
            serial = server.serial_of(server.play("spotify", 440))
            places = {name: (server, serial) for name in TOOLS}
            if args.apart:
                # One server each, each with its own player: every tool is
                # alone on its stream, as in use.
                for name in TOOLS[1:]:
                    own = Server(args.quantum)
                    extra.append(own)
                    places[name] = (own, own.serial_of(own.play("spotify", 440)))
            env = {"PIPEWIRE_CONFIG_NAME": "client.conf"} if args.no_rt else None
            tools = Tools(places, args.socket, env)
            time.sleep(args.warmup)
            result = measure_tools(tools, args.seconds)
            runs.append(result)
            t, r, f, w = (result[name][0] for name in TOOLS)
            print("  run %d: quenvar-tap %.3f ms/s, pw-record %.3f, floors %.3f and %.3f; quenvar-tap / pw-record %.2f,"
                  " / writing floor %.2f; %s" % (run + 1, t, r, f, w, t / r, t / w, load()), flush=True)
        finally:
            if tools:
                tools.stop()
            server.stop()
            for own in extra:
                own.stop()
    print_ratios(runs)
    print("  " + load())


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
    print("streams: %d runs, windows of %.0f s, Spotify alone then %d streams, same processes; %s"
          % (args.runs, args.seconds, args.count, load()))
    alone, many = [], []
    for run in range(args.runs):
        with tools_on_one_server(args.quantum) as (server, tools):
            time.sleep(args.warmup)
            one = measure_tools(tools, args.seconds)
            others = [server.play("other", 200 + 10 * i) for i in range(args.count - 1)]
            time.sleep(args.warmup)
            lots = measure_tools(tools, args.seconds)
            alone.append(one), many.append(lots)
            for pid in others:
                server.kill(pid)

            def ratios(m):
                return m["quenvar-tap"][0] / m["pw-record"][0], m["quenvar-tap"][0] / m["writer"][0]

            (r1, w1), (rn, wn) = ratios(one), ratios(lots)
            print("  run %d: quenvar-tap %.3f -> %.3f ms/s; / pw-record %.2f -> %.2f, / writing floor %.2f -> %.2f; %s"
                  % (run + 1, one["quenvar-tap"][0], lots["quenvar-tap"][0], r1, rn, w1, wn, load()), flush=True)

    def ratio(runs, other):
        return [m["quenvar-tap"][0] / m[other][0] for m in runs]

    print("  median (quartiles) over %d runs:" % args.runs)
    for other, label in (("pw-record", "pw-record"), ("writer", "the writing floor")):
        one, lots = ratio(alone, other), ratio(many, other)
        print("    quenvar-tap / %s: 1 stream %s, %d streams %s; change %s (aim <= 1.2)"
              % (label, spread(one), args.count, spread(lots), spread([b / a for a, b in zip(one, lots)])))
    print("  " + load())


def cmd_start(args):
    print("start: quantum %s, %d starts; %s" % (args.quantum or "default", args.runs, load()))
    started_to_byte, spawn_to_byte = [], []
    server = Server(args.quantum)
    try:
        server.play("spotify", 440)
        time.sleep(0.5)
        for run in range(args.runs):
            spawned = time.monotonic()
            tap = server.spawn(tap_args(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            started = first = None
            err = b""
            fds = [tap.stdout.fileno(), tap.stderr.fileno()]
            deadline = spawned + 10
            while first is None and time.monotonic() < deadline:
                ready, _, _ = select.select(fds, [], [], 0.5)
                now = time.monotonic()
                for fd in ready:
                    data = os.read(fd, 1 << 16)
                    if fd == fds[1]:
                        err += data
                        if started is None and b'"started"' in err:
                            started = now
                    elif data and first is None:
                        first = now
            tap.terminate()
            tap.communicate(timeout=5)
            if first is None or started is None:
                print("  start %d: no byte within 10 s" % (run + 1))
                continue
            started_to_byte.append((first - started) * 1e3)
            spawn_to_byte.append((first - spawned) * 1e3)
            print("  start %d: first byte %.1f ms after the \"started\" event, %.1f ms after the spawn"
                  % (run + 1, started_to_byte[-1], spawn_to_byte[-1]), flush=True)
            time.sleep(0.3)
    finally:
        server.stop()
    print("  median (quartiles): %s ms after \"started\", %s ms after the spawn; %s"
          % (spread(started_to_byte), spread(spawn_to_byte), load()))


BURST_READER = """
import json, os, select, signal, sys, time
# Standard output of one quenvar-tap on 0, its standard error on the
# descriptor named by the first argument.
state = {"bytes": 0, "started": None, "first": None, "error": None, "exited": False}
err = b""
def report(*_):
    os.write(1, (json.dumps(dict(state, now=time.monotonic_ns())) + "\\n").encode())
signal.signal(signal.SIGUSR1, report)
os.write(1, b"ready\\n")
fds = [0, int(sys.argv[1])]
while fds:
    try:
        ready, _, _ = select.select(fds, [], [])
    except InterruptedError:
        continue
    for fd in ready:
        data = os.read(fd, 1 << 16)
        if not data:
            fds.remove(fd)
            continue
        if fd == 0:
            if state["first"] is None:
                state["first"] = time.monotonic_ns()
            state["bytes"] += len(data)
            continue
        err += data
        while b"\\n" in err:
            line, err = err.split(b"\\n", 1)
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "started" and state["started"] is None:
                state["started"] = time.monotonic_ns()
            elif event.get("event") == "error":
                state["error"] = event
state["exited"] = True
signal.pause()
"""


class BurstReader:
    """The parent of one capture of a burst: a process of its own that reads
    the capture's standard output and standard error, and on demand says
    what it has seen (bytes, when "started" came, when the first byte came,
    an error event), with CLOCK_MONOTONIC times in ns."""

    def __init__(self):
        out_r, self.out_w = os.pipe()
        err_r, self.err_w = os.pipe()
        self.proc = subprocess.Popen([sys.executable, "-c", BURST_READER, str(err_r)], stdin=out_r,
                                     stdout=subprocess.PIPE, pass_fds=(err_r,))
        os.close(out_r)
        os.close(err_r)
        self.proc.stdout.readline()  # "ready": it answers SIGUSR1 from now on

    def tool_started(self):
        os.close(self.out_w)
        os.close(self.err_w)

    def state(self):
        self.proc.send_signal(signal.SIGUSR1)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("a burst reader ended: status %s" % self.proc.wait())
        return json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def percentiles(values):
    """median, 90th percentile and maximum of a list, as text (ms)."""
    if not values:
        return "none"
    ordered = sorted(values)
    p90 = ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]
    return "median %.0f, p90 %.0f, max %.0f ms" % (statistics.median(ordered), p90, ordered[-1])


def burst_once(count, args):
    """One burst of `count` captures: (spawn->started ms list, spawn->first
    byte ms list, delivery ratios, failures)."""
    server = Server(args.quantum)
    readers, taps, busy = [], [], []
    try:
        server.serial_of(server.play("spotify", 440))
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
        readers = [BurstReader() for _ in range(count)]
        spawned = []
        for reader in readers:
            spawned.append(time.monotonic_ns())
            taps.append(server.spawn(tap_args(), stdout=reader.out_w, stderr=reader.err_w))
        for reader in readers:
            reader.tool_started()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            states = [reader.state() for reader in readers]
            if all(s["started"] is not None or s["error"] or tap.poll() is not None for s, tap in zip(states, taps)):
                break
            time.sleep(0.2)
        states = [reader.state() for reader in readers]
        to_started = [(s["started"] - t) / 1e6 for s, t in zip(states, spawned) if s["started"] is not None]
        failures = [s["error"].get("code", "?") if s["error"] else "exit %s" % tap.poll() for s, tap in
                    zip(states, taps) if s["started"] is None]
        # Steady window: every capture that started, once all have.
        time.sleep(args.warmup)
        first = [reader.state() for reader in readers]
        time.sleep(args.seconds)
        last = [reader.state() for reader in readers]
        to_byte = [(s["first"] - t) / 1e6 for s, t in zip(last, spawned) if s["first"] is not None]
        ratios = [(b["bytes"] - a["bytes"]) / 8 / ((b["now"] - a["now"]) / 1e9 * RATE)
                  for a, b in zip(first, last) if a["started"] is not None]
        return to_started, to_byte, ratios, failures
    finally:
        for tap in taps:
            if tap.poll() is None:
                tap.terminate()
        for tap in taps:
            try:
                tap.wait(10)
            except subprocess.TimeoutExpired:
                tap.kill()
        for proc in busy:
            proc.kill()
            proc.wait()
        for reader in readers:
            reader.stop()
        server.stop()


def cmd_burst(args):
    counts = [int(c) for c in args.counts.split(",")]
    print("burst: %s captures started at once on one server, %d runs each, window of %.0f s after %.0f s, "
          "%d busy loops; %s" % (args.counts, args.runs, args.seconds, args.warmup, args.busy, load()))
    for count in counts:
        started, byte, ratios, failures = [], [], [], []
        for run in range(args.runs):
            s, b, r, f = burst_once(count, args)
            started += s
            byte += b
            ratios += r
            failures += f
            print("  %d at once, run %d: %d/%d started, spawn->started %s; spawn->first byte %s; "
                  "real time delivered: min %.3f, median %.3f; failed: %s; %s"
                  % (count, run + 1, len(s), count, percentiles(s), percentiles(b),
                     min(r) if r else 0, statistics.median(r) if r else 0, ", ".join(f) or "none", load()), flush=True)
        print("  %d at once, %d runs: %d/%d started; spawn->started %s; spawn->first byte %s; "
              "%d/%d delivered >= 90 %% of real time (min %.3f); failures: %s"
              % (count, args.runs, len(started), count * args.runs, percentiles(started), percentiles(byte),
                 sum(1 for r in ratios if r >= 0.9), count * args.runs, min(ratios) if ratios else 0,
                 ", ".join(failures) or "none"), flush=True)
    print("  " + load())


MEMORY_FIELDS = ("VmRSS", "RssAnon", "RssFile", "RssShmem")


def memory_of(pid):
    """{field: KiB} of MEMORY_FIELDS, from /proc/PID/status."""
    values = {}
    for line in open("/proc/%d/status" % pid):
        key, _, rest = line.partition(":")
        if key in MEMORY_FIELDS:
            values[key] = int(rest.split()[0])
    return values


def cmd_memory(args):
    print("memory: %d runs, read %.0f s after start-up; %s" % (args.runs, args.warmup, load()))
    found = {"quenvar-tap": [], "pw-record": []}
    for run in range(args.runs):
        with tools_on_one_server(args.quantum) as (_, tools):
            time.sleep(args.warmup)
            line = "  run %d:" % (run + 1)
            for name in found:
                values = memory_of(tools.procs[name].pid)
                found[name].append(values)
                line += " %s %.1f MiB (anonymous %.1f, files %.1f);" % (
                    name, values["VmRSS"] / 1024, values["RssAnon"] / 1024, values["RssFile"] / 1024)
            print(line + " " + load(), flush=True)
    print("  median MiB over %d runs:" % args.runs)
    for name, runs in found.items():
        print("    %-12s " % name + ", ".join("%s %.2f" % (field, statistics.median(r[field] for r in runs) / 1024)
                                               for field in MEMORY_FIELDS))
    tap = [r["VmRSS"] for r in found["quenvar-tap"]]
    rec = [r["VmRSS"] for r in found["pw-record"]]
    print("  quenvar-tap / pw-record VmRSS: %s (aim <= 1.0); %s" % (spread([t / r for t, r in zip(tap, rec)]), load()))


def heap_of(pid):
    """KiB: the [heap] mapping's resident size, and all anonymous memory."""
    heap = 0
    lines = open("/proc/%d/smaps" % pid).read().splitlines()
    inside = False
    for line in lines:
        if "-" in line.split(" ")[0] and not line.endswith(":"):
            inside = line.endswith("[heap]")
        elif inside and line.startswith("Rss:"):
            heap += int(line.split()[1])
    anon = 0
    for line in open("/proc/%d/smaps_rollup" % pid):
        if line.startswith("Anonymous:"):
            anon = int(line.split()[1])
    return heap, anon


def cmd_soak(args):
    print("soak: %d restarts of the source; %s" % (args.count, load()))
    server = Server(args.quantum)
    try:
        err = os.path.join(server.dir, "tap.err")
        first = server.play("spotify", 440)
        tap = server.spawn(tap_args(), stdout=subprocess.DEVNULL, stderr=open(err, "w"))
        wait_started(err)
        server.kill(first)
        samples = []
        for n in range(1, args.count + 1):
            pid = server.play("spotify", 440)
            time.sleep(0.05)
            server.kill(pid)
            if n % max(1, args.count // 10) == 0:
                heap, anon = heap_of(tap.pid)
                fds = len(os.listdir("/proc/%d/fd" % tap.pid))
                samples.append((n, heap, anon, fds, threads_of(tap.pid)))
                print("  after %4d restarts: heap %6d KiB, anonymous %6d KiB, %d files, %d threads; %s"
                      % (n, heap, anon, fds, samples[-1][4], load()), flush=True)
        half = len(samples) // 2

        def slope(a, b, field):
            return (samples[b][field] - samples[a][field]) * 100.0 / (samples[b][0] - samples[a][0])

        for label, field in (("heap", 1), ("anonymous", 2)):
            print("  %-9s KiB per 100 restarts: first half %.1f, second half %.1f (aim 0)"
                  % (label, slope(0, half, field), slope(half, len(samples) - 1, field)))
    finally:
        server.stop()


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def cmd_drops(args):
    print("drops: quantum %s, %d runs of %.0f s with %d busy loops; %s"
          % (args.quantum or "default", args.runs, args.seconds, args.busy, load()))
    no_rt = {"PIPEWIRE_CONFIG_NAME": "client.conf"}
    lost = {}
    for run in range(args.runs):
        server = Server(args.quantum)
        readers, busy = {}, []
        try:
            serial = server.serial_of(server.play("spotify", 440))
            err = os.path.join(server.dir, "tap.err")
            for label, env in (("real-time", None), ("not real-time", no_rt)):
                for name, argv in (("quenvar-tap", tap_args()), ("pw-record", record_args(serial))):
                    reader = Reader(False)
                    tool_env = dict(server.env, **(env or {})) if env else None
                    stderr = open(err, "w") if name == "quenvar-tap" else subprocess.DEVNULL
                    server.spawn(argv, stdout=reader.tool_output(), stderr=stderr, env=tool_env)
                    reader.tool_started()
                    readers[(name, label)] = reader
                    if name == "quenvar-tap":
                        wait_started(err)
            busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
            time.sleep(args.warmup)
            first = {key: reader.count() for key, reader in readers.items()}
            time.sleep(args.seconds)
            last = {key: reader.count() for key, reader in readers.items()}
            line = "  run %d:" % (run + 1)
            for key in readers:
                (b0, t0), (b1, t1) = first[key], last[key]
                missing = (t1 - t0) / 1e9 * RATE - (b1 - b0) / 8
                lost.setdefault(key, []).append(max(0.0, missing))
                line += " %s %s %.0f;" % (key[0], key[1], missing)
            print(line + " " + load(), flush=True)
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()
            for reader in readers.values():
                reader.stop()
            server.stop()
    print("  frames lost in %.0f s, median (quartiles) over %d runs (one cycle of timing noise either way):"
          % (args.seconds, args.runs))
    for key, values in lost.items():
        print("    %-12s %-14s %s" % (key[0], key[1], spread(values)))
    print("  " + load())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["cpu", "latency", "streams", "drops", "start", "memory", "burst", "soak"])
    parser.add_argument("--quantum", type=int, default=0)
    parser.add_argument("--runs", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--count", type=int, default=0, help="streams: streams (50); soak: restarts (600)")
    parser.add_argument("--busy", type=int, default=-1, help="drops (default 8), burst (default 0): busy loops")
    parser.add_argument("--counts", default="1,10,50", help="burst: how many captures start at once, per series")
    parser.add_argument("--socket", action="store_true", help="cpu: standard output a local socket, not a pipe")
    parser.add_argument("--apart", action="store_true",
                        help="cpu: every tool on a server of its own (alone on its stream), all at once")
    parser.add_argument("--no-rt", action="store_true",
                        help="cpu: every tool without its real-time data thread (PIPEWIRE_CONFIG_NAME=client.conf)")
    args = parser.parse_args()
    for path in (TAP, PLAYER, FLOOR):
        if not os.access(path, os.X_OK):
            sys.exit("pw_bench.py: %s is missing (build it: ninja -C %s quenvar-tap onset_player null_client)" % (path, BUILD))
    if not args.runs:
        args.runs = {"cpu": 11, "latency": 15, "streams": 5, "drops": 5, "start": 15, "memory": 5, "burst": 3,
                     "soak": 1}[args.what]
    if args.busy < 0:
        args.busy = 8 if args.what == "drops" else 0
    if not args.count:
        args.count = 600 if args.what == "soak" else 50
    {"cpu": cmd_cpu, "latency": cmd_latency, "streams": cmd_streams, "drops": cmd_drops,
     "start": cmd_start, "memory": cmd_memory, "burst": cmd_burst, "soak": cmd_soak}[args.what](args)


if __name__ == "__main__":
    main()
