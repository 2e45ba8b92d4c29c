#!/usr/bin/env bash
# A private, headless audio server for tests and demos: PipeWire, WirePlumber
# and a null sink, with their own runtime, configuration and state folders, and
# fake applications made from real playback clients.
#
#   pw-env.sh start [DIR [OWNER]]    start a server in DIR (default: a new temp
#                                    folder); prints DIR. With OWNER (a PID),
#                                    everything is stopped when OWNER ends
#                                    without stopping it
#   pw-env.sh env DIR                prints the environment that reaches it
#                                    (eval "$(pw-env.sh env DIR)")
#   pw-env.sh play DIR APP HZ [AMP]  starts a fake application playing a sine
#                                    tone until stopped; prints its PID.
#                                    APP: spotify, chrome, reaper, bitwig, other
#                                    (pw-cat with those identities), or a real
#                                    client of another API playing a sample
#                                    counter (frame n: n on the left, -n on
#                                    the right; 30 s for pulse and alsa;
#                                    HZ unused): jack (the JACK
#                                    client $QUENVAR_DAW_CLIENT, a DAW, under
#                                    pw-jack), pulse (paplay through
#                                    pipewire-pulse, started on first use, as
#                                    Spotify), alsa (aplay -D pipewire, as
#                                    Chrome)
#   pw-env.sh kill DIR PID           stops one process started by this script
#   pw-env.sh down DIR [wireplumber] stops the server (WirePlumber, then
#                                    PipeWire), or WirePlumber only
#   pw-env.sh up DIR [wireplumber]   starts them again in the same folder
#                                    (WirePlumber alone: until it is connected)
#   pw-env.sh sink DIR off|on        takes the null sink away, or brings it
#                                    back (as a headset unplugged and plugged)
#   pw-env.sh stop DIR               stops everything started in DIR, by PID,
#                                    and removes DIR
#
# Nothing is read from or written to the user's own audio setup: D-Bus and
# the user's server are out of reach of everything started here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "pw-env.sh: $*" >&2; exit 1; }

environment() {
    local dir=$1
    echo "export XDG_RUNTIME_DIR='$dir/run'"
    echo "export XDG_CONFIG_HOME='$dir/config'"
    echo "export XDG_STATE_HOME='$dir/state'"
    echo "export PIPEWIRE_RUNTIME_DIR='$dir/run'"
    echo "unset PIPEWIRE_REMOTE PULSE_SERVER DBUS_SESSION_BUS_ADDRESS PIPEWIRE_CONFIG_DIR"
}

enter() {
    local dir=$1
    [ -f "$dir/pids" ] || die "$dir: no server started there"
    eval "$(environment "$dir")"
}

wait_for() {  # wait_for SECONDS COMMAND...
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

default_sink_set() {
    timeout 2 pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q 'quenvar-null-sink'
}

wireplumber_connected() {
    timeout 2 pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'
}

# Running, and not a zombie (a process whose parent has not reaped it yet
# counts as gone).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

stop_pid() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 1 100); do
        running "$pid" || return 0
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# The server's PIDs are the first two lines of DIR/pids (0 while stopped).
set_pid_line() {  # set_pid_line DIR LINE PID
    sed -i "$2s/.*/$3/" "$1/pids"
}

start_pipewire() {
    local dir=$1
    rm -f "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock"
    pipewire >> "$dir/log/pipewire.log" 2>&1 &
    set_pid_line "$dir" 1 $!
    wait_for 5 test -S "$dir/run/pipewire-0"
}

# Ready once it has set the default sink; with "connected", once it is
# connected (a WirePlumber started while streams play may never get further).
start_wireplumber() {
    local dir=$1 ready=${2:-default_sink_set}
    wireplumber >> "$dir/log/wireplumber.log" 2>&1 &
    set_pid_line "$dir" 2 $!
    wait_for 10 "$ready"
}

cmd_down() {
    local dir=$1 what=${2:-server}
    enter "$dir"
    stop_pid "$(sed -n 2p "$dir/pids")"
    set_pid_line "$dir" 2 0
    if [ "$what" != wireplumber ]; then
        stop_pid "$(sed -n 1p "$dir/pids")"
        set_pid_line "$dir" 1 0
    fi
}

cmd_up() {
    local dir=$1 what=${2:-server}
    enter "$dir"
    if [ "$what" != wireplumber ]; then
        start_pipewire "$dir" || die "pipewire did not start again"
        start_wireplumber "$dir" || die "wireplumber did not start again"
    else
        start_wireplumber "$dir" wireplumber_connected || die "wireplumber did not start again"
    fi
}

null_sink_id() {
    pw-cli ls Node 2>/dev/null | awk '/^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
                                     /node.name = "quenvar-null-sink"/ { print id }'
}

cmd_sink() {
    local dir=$1 state=$2 id
    enter "$dir"
    case $state in
        off)
            id=$(null_sink_id)
            [ -n "$id" ] || die "no null sink"
            pw-cli destroy "$id" >/dev/null
            wait_for 5 test -z "$(null_sink_id)" || die "the null sink stayed"
            ;;
        on)
            pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "quenvar-null-sink"
                node.description = "Quenvar test output" media.class = Audio/Sink audio.position = [ FL FR ]
                audio.rate = 48000 object.linger = true monitor.channel-volumes = true }' >/dev/null
            wait_for 5 default_sink_set || die "the null sink did not come back"
            ;;
        *) die "usage: sink DIR off|on" ;;
    esac
}

cmd_start() {
    local dir=${1:-} owner=${2:-}
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/quenvar-pw.XXXXXX")
    else
        mkdir -p "$dir"
        dir=$(cd "$dir" && pwd)
    fi
    mkdir -p "$dir/run" "$dir/state" "$dir/log"
    chmod 700 "$dir" "$dir/run"
    rm -rf "$dir/config"
    cp -r "$here/config" "$dir/config"
    : > "$dir/pids"
    eval "$(environment "$dir")"

    echo 0 >> "$dir/pids"
    echo 0 >> "$dir/pids"
    start_pipewire "$dir" || { cmd_stop "$dir"; die "pipewire did not start (see $dir/log)"; }
    start_wireplumber "$dir" || { cat "$dir/log/wireplumber.log" >&2; cmd_stop "$dir"; die "no default sink"; }
    if [ -n "$owner" ]; then
        # A test process that dies without stopping its server leaves nothing behind.
        (
            trap '' INT TERM
            while running "$owner" && [ -f "$dir/pids" ]; do sleep 0.5; done
            [ -f "$dir/pids" ] && cmd_stop "$dir"
        ) </dev/null >/dev/null 2>&1 &
    fi
    echo "$dir"
}

# The PulseAudio server of the private server, started once.
ensure_pulse() {
    local dir=$1
    [ -S "$dir/run/pulse/native" ] && return 0
    pipewire-pulse >> "$dir/log/pipewire-pulse.log" 2>&1 &
    echo $! >> "$dir/pids"
    wait_for 5 test -S "$dir/run/pulse/native" || die "pipewire-pulse did not start"
}

# A sample counter: 30 s of stereo 32-bit float frames, frame n holding n on
# the left and -n on the right (exact up to 2^24), made once per server folder.
# A player reads it from a file, so its sound starts as soon as its stream
# runs (a pipe from a program just started would hold it back a while).
counter_file() {
    local dir=$1 file=$1/counter.f32
    if [ ! -f "$file" ]; then
        python3 -c 'import sys, array
n = 30 * 48000
frames = array.array("f", bytes(8 * n))
frames[0::2] = array.array("f", range(1, n + 1))
frames[1::2] = array.array("f", range(-1, -n - 1, -1))
with open(sys.argv[1], "wb") as out:
    out.write(frames.tobytes())' "$file.part" && mv "$file.part" "$file"
    fi
    echo "$file"
}

play_counter() {
    local dir=$1 app=$2 file
    case $app in
        jack)
            [ -x "${QUENVAR_DAW_CLIENT:-}" ] || die "QUENVAR_DAW_CLIENT names no JACK client"
            pw-jack "$QUENVAR_DAW_CLIENT" REAPER >> "$dir/log/apps.log" 2>&1 &
            ;;
        pulse)
            ensure_pulse "$dir"
            file=$(counter_file "$dir")
            PULSE_SERVER="unix:$dir/run/pulse/native" PULSE_PROP='application.id=com.spotify.Client' \
                paplay --raw --format=float32le --rate=48000 --channels=2 "$file" >> "$dir/log/apps.log" 2>&1 &
            ;;
        alsa)
            file=$(counter_file "$dir")
            PIPEWIRE_PROPS='{ application.id = com.google.Chrome }' \
                aplay -q -D pipewire -f FLOAT_LE -r 48000 -c 2 -t raw "$file" >> "$dir/log/apps.log" 2>&1 &
            ;;
    esac
    local pid=$!
    echo "$pid" >> "$dir/pids"
    echo "$pid"
}

cmd_play() {
    local dir=$1 app=$2 hz=$3 amp=${4:-0.25} props
    enter "$dir"
    case $app in
        jack | pulse | alsa) play_counter "$dir" "$app"; return ;;
        # Identity by application.id (a Flatpak-style reverse-DNS ID).
        spotify) props='application.name = "Spotify" application.id = "com.spotify.Client" node.name = "spotify"' ;;
        # Identity by executable name only, as a browser gives it.
        chrome) props='application.name = "Google Chrome" application.process.binary = "chrome" node.name = "Chrome"' ;;
        reaper) props='application.name = "REAPER" application.process.binary = "reaper" node.name = "REAPER"' ;;
        bitwig) props='application.name = "Bitwig Studio" application.id = "com.bitwig.BitwigStudio" node.name = "Bitwig Studio"' ;;
        # An application without a known identity.
        other) props='application.name = "Other player" application.process.binary = "other-player" node.name = "other"' ;;
        *) die "unknown application $app" ;;
    esac
    (
        exec sox -q -n -t raw -L -r 48000 -e floating-point -b 32 -c 2 - synth 3600 sine "$hz" vol "$amp" 2>/dev/null
    ) | pw-cat --playback --format f32 --rate 48000 --channels 2 -P "{ $props }" - \
        >> "$dir/log/apps.log" 2>&1 &
    local pid=$!
    echo "$pid" >> "$dir/pids"
    echo "$pid"
}

cmd_kill() {
    local dir=$1 pid=$2
    grep -qx "$pid" "$dir/pids" || die "$pid was not started here"
    stop_pid "$pid"
}

cmd_stop() {
    local dir=$1 pid
    [ -f "$dir/pids" ] || die "$dir: no server started there"
    # Applications first, the server last.
    for pid in $(tac "$dir/pids"); do [ "$pid" = 0 ] || stop_pid "$pid"; done
    rm -rf "$dir"
}

case ${1:-} in
    start) cmd_start "${2:-}" "${3:-}" ;;
    env) [ $# -eq 2 ] || die "usage: env DIR"; environment "$2" ;;
    play) [ $# -ge 4 ] || die "usage: play DIR APP HZ [AMP]"; cmd_play "$2" "$3" "$4" "${5:-0.25}" ;;
    kill) [ $# -eq 3 ] || die "usage: kill DIR PID"; cmd_kill "$2" "$3" ;;
    down) [ $# -ge 2 ] || die "usage: down DIR [wireplumber]"; cmd_down "$2" "${3:-server}" ;;
    up) [ $# -ge 2 ] || die "usage: up DIR [wireplumber]"; cmd_up "$2" "${3:-server}" ;;
    sink) [ $# -eq 3 ] || die "usage: sink DIR off|on"; cmd_sink "$2" "$3" ;;
    stop) [ $# -eq 2 ] || die "usage: stop DIR"; cmd_stop "$2" ;;
    -h | --help) sed -n '2,33s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) sed -n '2,33p' "$0" >&2; exit 2 ;;
esac
