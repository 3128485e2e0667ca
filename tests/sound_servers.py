"""Private desktop sound servers for the live tests and benchmarks: a
PulseAudio daemon, or a PipeWire session (pipewire, wireplumber and
pipewire-pulse on a session D-Bus of its own), each with a null sink as the
default output, recorded from its monitor with parec. Everything lives in a
folder of its own (XDG_RUNTIME_DIR, HOME) and is stopped by pid; the user's
own servers are never touched, nor any sound card."""
import os
import re
import shutil
import signal
import subprocess
import time

from processes import stop as _stop

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
# The null sink runs at the rate of a file render, as a desktop at 44.1 kHz;
# a stream at another rate is resampled by the server.
SINK_RATE = 44100


class SoundServer:
    """What both servers share: the environment for clients, recording, and
    the sink inputs as pactl lists them."""
    kind = ""
    # The latency that the recorder asks of the server.
    recorder_latency_msec = 5

    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder, XDG_CONFIG_HOME=f"{folder}/config",
                        XDG_STATE_HOME=f"{folder}/state", XDG_DATA_HOME=f"{folder}/data",
                        PULSE_SERVER=f"unix:{folder}/pulse/native", PLINKOTONE_SOUNDFONT=SOUNDFONT,
                        # No system bus: RealtimeKit stays out of it (the program is root
                        # in the tests, or does without).
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent",
                        ALSA_CARD="PlinkotoneNoSuchCard")
        for name in ("PLINKOTONE_OUTPUT", "JACK_DEFAULT_SERVER", "DISPLAY", "PULSE_LATENCY_MSEC",
                     "PULSE_PROP", "PULSE_PROP_OVERRIDE", "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE"):
            self.env.pop(name, None)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def wait_until_up(self, what):
        for _ in range(300):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True, check=False).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} did not start")

    def record(self, command, path, env=None, timeout=120, during=None):
        """Records the sink's monitor while command runs; returns the
        command's result. `during(process)` runs while it plays."""
        recorder = subprocess.Popen(["parec", f"--latency-msec={self.recorder_latency_msec}", "-d", "null.monitor",
                                     "--format=s16le", f"--rate={SINK_RATE}", "--channels=2", "--raw", path],
                                    env=self.env)
        time.sleep(0.3)
        process = None
        try:
            process = subprocess.Popen(command, env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            if during is not None:
                during(process)
            out, err = process.communicate(timeout=timeout)
            time.sleep(0.3)
        finally:
            _stop(process)
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=10)
        return subprocess.CompletedProcess(command, process.returncode, out, err)

    def sink_inputs(self):
        return subprocess.run(["pactl", "list", "sink-inputs"], env=self.env, capture_output=True, text=True,
                              check=False).stdout

    def pids(self):
        return []

    def stop(self):
        raise NotImplementedError


class PulseAudioServer(SoundServer):
    kind = "pulseaudio"

    def __init__(self, folder):
        super().__init__(folder)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             # Anonymous: the folder is private, and the benchmark plays as nobody too.
             "-L", "module-native-protocol-unix auth-anonymous=1",
             "-L", f"module-null-sink sink_name=null rate={SINK_RATE}",
             "-L", "module-default-device-restore"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_until_up("the PulseAudio server")
            subprocess.run(["pactl", "set-default-sink", "null"], env=self.env, capture_output=True, check=False)
        except BaseException:
            self.stop()
            raise

    def pids(self):
        return [self.process.pid]

    def stop(self):
        _stop(self.process)


class PipeWireSession(SoundServer):
    """pipewire, wireplumber (told to leave sound cards, Bluetooth and
    cameras alone: no device monitor at all) and pipewire-pulse, on a session
    bus of their own."""
    kind = "pipewire"
    # PipeWire runs its whole graph at the smallest latency that any stream
    # asks for. A recorder at 5 ms makes that 256 frames at 48 kHz: every
    # cycle must be done within 5.3 ms, and when pipewire-pulse is late for
    # one ("client too slow" in its log), each stream playing then leaves a
    # silence of a cycle or two in the monitor, paplay's as much as the
    # program's. At 150 ms the recorder does not set the graph's pace: the
    # stream being heard does, as on a desktop where it plays alone.
    recorder_latency_msec = 150

    def __init__(self, folder):
        super().__init__(folder)
        self.processes, self.bus = [], None
        write_wireplumber_settings(os.path.join(folder, "config", "wireplumber"))
        try:
            # The bus in the foreground: a child of the test, stopped by its pid.
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                         f"--address=unix:path={folder}/bus"], env=self.env, stdout=subprocess.PIPE,
                                        text=True)
            address = self.bus.stdout.readline().strip()
            if not address:
                raise RuntimeError(f"the session bus did not start (status {self.bus.wait()})")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address
            for program in ("pipewire", "wireplumber", "pipewire-pulse"):
                self.processes.append(subprocess.Popen([program], env=self.env, stdout=subprocess.DEVNULL,
                                                       stderr=subprocess.DEVNULL))
                time.sleep(0.2)
            self.wait_until_up("the PipeWire session")
            subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=null",
                            f"rate={SINK_RATE}"], env=self.env, capture_output=True, check=True)
            for _ in range(100):
                subprocess.run(["pactl", "set-default-sink", "null"], env=self.env, capture_output=True, check=False)
                info = subprocess.run(["pactl", "info"], env=self.env, capture_output=True, text=True,
                                      check=False).stdout
                if "Default Sink: null" in info:
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("the null sink did not become the default: " + info)
        except BaseException:
            self.stop()
            raise

    def pids(self):
        return [p.pid for p in self.processes]

    def stop(self):
        for process in reversed(self.processes):
            _stop(process)
        _stop(self.bus)


# The device monitors that WirePlumber would otherwise load: each would take
# whatever the machine has (a sound card, Bluetooth, a camera, the ALSA
# sequencer's ports). WirePlumber 0.4 (Debian 12) reads Lua, which must run
# after its own 50-*-config.lua and before its 90-enable-all.lua, which
# starts the monitors that are enabled then; 0.5 (Debian 13) reads
# wireplumber.conf.d and leaves out the features its profile disables.
MONITORS_04 = {"main.lua.d": ("alsa_monitor", "v4l2_monitor", "libcamera_monitor"),
               "bluetooth.lua.d": ("bluez_monitor",)}
MONITORS_05 = ("monitor.alsa", "monitor.alsa-midi", "monitor.bluez", "monitor.bluez-midi", "monitor.v4l2",
               "monitor.libcamera")


def wireplumber_version():
    """(major, minor) of the WirePlumber installed, or None."""
    said = subprocess.run(["wireplumber", "--version"], capture_output=True, text=True, check=False).stdout
    found = re.search(r"Linked with libwireplumber (\d+)\.(\d+)", said)
    return (int(found.group(1)), int(found.group(2))) if found else None


def write_wireplumber_settings(folder):
    """The settings for either WirePlumber, in its XDG_CONFIG_HOME folder.
    0.4 takes no notice of the .conf fragment; 0.5 ignores Lua but warns of
    each file in its log, so those are written for 0.4 (or when the version
    cannot be told)."""
    if wireplumber_version() in ((0, 4), None):
        for part, monitors in MONITORS_04.items():
            os.makedirs(os.path.join(folder, part), exist_ok=True)
            with open(os.path.join(folder, part, "60-plinkotone-test.lua"), "w", encoding="utf-8") as f:
                f.write("".join(f"{monitor}.enabled = false\n" for monitor in monitors))
    os.makedirs(os.path.join(folder, "wireplumber.conf.d"), exist_ok=True)
    with open(os.path.join(folder, "wireplumber.conf.d", "60-plinkotone-test.conf"), "w", encoding="utf-8") as f:
        f.write("wireplumber.profiles = {\n  main = {\n" +
                "".join(f"    {feature} = disabled\n" for feature in MONITORS_05) + "  }\n}\n")


SERVERS = {"pulseaudio": PulseAudioServer, "pipewire": PipeWireSession}
TOOLS = {"pulseaudio": ("pulseaudio", "parec", "paplay", "pactl"),
         "pipewire": ("pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "parec", "paplay", "pactl")}


def missing_tools(kind):
    return [tool for tool in TOOLS[kind] if shutil.which(tool) is None]
