"""A network path for the benchmarks that need one: two network namespaces, a client and a
server, joined by two links, one per direction (the client's packets take the first, the
server's the second), each through a wirefilter with a delay and, when asked for, a rate and a
queue. One wirefilter per direction: a single one runs one queue for both, and
acknowledgements would wait behind data. Needs root, iproute2 and vde2 (vde_switch,
wirefilter), which ensure_vde installs with apt when missing.

    with NetPath(work, "rwlat", "10.78", delay_ms=20) as path:
        subprocess.run(path.in_client("curl", "ftp://%s/" % path.server_ip))

The namespaces are NAME-client and NAME-server, the client's address PREFIX.0.1 and the
server's PREFIX.0.2, the links PREFIX.1.0/24 and PREFIX.2.0/24: a benchmark picks a name and a
private prefix of its own, so that two can run at once. Leaving the with block (also by an
exception or SIGTERM, which raises SystemExit) stops the filters and removes the namespaces.
"""

import os
import shutil
import signal
import subprocess
import time


def quiet(*words, check=True):
    return subprocess.run(words, check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for(condition, what, seconds=10):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("netpath: %s did not start" % what)
        time.sleep(0.05)


def ensure_vde():
    if shutil.which("wirefilter") is None or shutil.which("vde_switch") is None:
        subprocess.run(["apt-get", "install", "-y", "-q", "vde2"], check=True,
                       stdout=subprocess.DEVNULL)
    if os.geteuid() != 0:
        raise SystemExit("netpath: network namespaces need root")


def ensure_tools(bench, tools):
    """Root, vde2 and every one of tools (a name on the PATH or a path), or leaves saying which
    is missing."""
    ensure_vde()
    for tool in tools:
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            raise SystemExit("%s: %s is missing (scripts/build and scripts/install-deps provide "
                             "it)" % (bench, tool))


def machine_load():
    """The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg writes them."""
    with open("/proc/loadavg") as source:
        return " ".join(source.read().split()[:3])


def make_ftp_root(root):
    """root for start_vsftpd, readable by all, with its folder up/ that the anonymous user (ftp)
    writes its uploads to; returns up/'s path."""
    upload_root = os.path.join(root, "up")
    os.makedirs(upload_root)
    os.chmod(root, 0o755)
    shutil.chown(upload_root, "ftp", "ftp")
    return upload_root


def write_random(name, size):
    """A file of size random bytes that the server may read."""
    with open(name, "wb") as out:
        out.write(os.urandom(size))
    os.chmod(name, 0o644)


def exit_on_sigterm(*_):
    raise SystemExit(143)


def raise_on_sigterm():
    """SIGTERM leaves with blocks as SystemExit does, so that the path is taken down."""
    signal.signal(signal.SIGTERM, exit_on_sigterm)


class NetPath:
    """The two namespaces and the two filtered links between them."""

    def __init__(self, work, name, prefix, delay_ms, rate=0, queue_ms=0,
                 congestion_control=None):
        self.work = work
        self.client = name + "-client"
        self.server = name + "-server"
        self.prefix = prefix
        self.client_ip = prefix + ".0.1"
        self.server_ip = prefix + ".0.2"
        self.delay_ms = delay_ms
        self.rate = rate  # bits per second; 0: as fast as the filter goes
        self.queue_ms = queue_ms
        self.congestion_control = congestion_control
        self.processes = []

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.tear_down()
            raise
        return self

    def __exit__(self, *_):
        self.tear_down()

    @staticmethod
    def in_ns(name, *words):
        return ["ip", "netns", "exec", name, *words]

    def in_client(self, *words):
        return self.in_ns(self.client, *words)

    def in_server(self, *words):
        return self.in_ns(self.server, *words)

    def build(self):
        self.remove_namespaces()
        for name in (self.client, self.server):
            quiet("ip", "netns", "add", name)
            quiet(*self.in_ns(name, "ip", "link", "set", "lo", "up"))
            settings = ["net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
            if self.congestion_control:
                settings.append("net.ipv4.tcp_congestion_control=" + self.congestion_control)
            quiet(*self.in_ns(name, "sysctl", "-q", "-w", *settings))
        for link in (1, 2):
            self.add_link(link)
        quiet(*self.in_client("ip", "addr", "add", self.client_ip + "/32", "dev", "lo"))
        quiet(*self.in_server("ip", "addr", "add", self.server_ip + "/32", "dev", "lo"))
        # Up on the first link, down on the second.
        quiet(*self.in_client("ip", "route", "add", self.server_ip + "/32", "via",
                              "%s.1.2" % self.prefix, "dev", self.device("c", 1), "src",
                              self.client_ip))
        quiet(*self.in_server("ip", "route", "add", self.client_ip + "/32", "via",
                              "%s.2.1" % self.prefix, "dev", self.device("s", 2), "src",
                              self.server_ip))

    def device(self, side, link):
        return "%s%s%d" % (self.client.split("-")[0][:8], side, link)

    def add_link(self, link):
        client_device, server_device = self.device("c", link), self.device("s", link)
        sock = os.path.join(self.work, "%s-switch%d" % (self.client, link))
        self.start(self.in_client("vde_switch", "--hub", "--tap", client_device, "--sock", sock),
                   "switch%d" % link)
        wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")), "vde_switch")
        filter_words = ["wirefilter", "-v", "%s:tap://%s" % (sock, server_device),
                        "-d", str(self.delay_ms)]
        if self.rate:
            # The buffer holds what the delay holds as well as the queue.
            buffer = self.rate // 8 * (self.queue_ms + self.delay_ms) // 1000
            filter_words += ["-b", str(self.rate // 8), "-c", str(buffer)]
        self.start(self.in_server(*filter_words), "wirefilter%d" % link)
        wait_for(lambda: quiet(*self.in_server("ip", "link", "show", server_device),
                               check=False).returncode == 0, "wirefilter")
        quiet(*self.in_client("ip", "addr", "add", "%s.%d.1/24" % (self.prefix, link), "dev",
                              client_device))
        quiet(*self.in_server("ip", "addr", "add", "%s.%d.2/24" % (self.prefix, link), "dev",
                              server_device))
        quiet(*self.in_client("ip", "link", "set", client_device, "up"))
        quiet(*self.in_server("ip", "link", "set", server_device, "up"))
        for name, device in ((self.client, client_device), (self.server, server_device)):
            quiet(*self.in_ns(name, "sysctl", "-q", "-w",
                              "net.ipv4.conf.%s.rp_filter=0" % device))

    def start(self, words, log_name):
        log = open(os.path.join(self.work, "%s-%s.log" % (self.client, log_name)), "w")
        self.processes.append(subprocess.Popen(words, stdin=subprocess.PIPE, stdout=log,
                                               stderr=log, start_new_session=True))

    def remove_namespaces(self):
        for name in (self.client, self.server):
            quiet("ip", "netns", "del", name, check=False)

    def tear_down(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait()
        self.processes = []
        self.remove_namespaces()


def transfer_words(client, direction, cap, url, login_url, name, local, ours=None):
    """The words of one transfer of a file name on the server by client: down to standard
    output, or up from local to up/name. ours: the first words of ratewell-ftp's command (the
    program and its options) when client is one of its builds, which logs in by login_url; the
    peers go anonymously to url. cap: bits per second, 0 for none."""
    rate = cap // 8
    if ours is not None:
        words = ours + (["--limit", str(cap)] if cap else [])
        if direction == "down":
            return words + ["get", "%s/%s" % (login_url, name), "-o", "-"]
        return words + ["put", local, "%s/up/%s" % (login_url, name)]
    if client == "curl":
        words = ["curl", "-s", "-S"] + (["--limit-rate", str(rate)] if cap else [])
        if direction == "down":
            return words + ["%s/%s" % (url, name)]
        return words + ["-T", local, "%s/up/%s" % (url, name)]
    if client == "wget":
        return ["wget", "-q", "-O", "-"] + (["--limit-rate=%d" % rate] if cap else []) + \
            ["%s/%s" % (url, name)]
    if client == "lftp":
        script = "set ftp:ssl-allow false; set net:limit-rate %d; open %s; " % (rate, url)
        if direction == "down":
            script += "cat " + name
        else:
            script += "put %s -o up/%s" % (local, name)
        return ["lftp", "-c", script]
    raise ValueError(client)


def start_vsftpd(path, work, root, port, log_name="vsftpd"):
    """vsftpd in the server namespace with anonymous downloads and uploads (into root's
    folders owned by ftp), passive only; stopped by stop()."""
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    config = os.path.join(work, log_name + ".conf")
    with open(config, "w") as out:
        out.write("\n".join([
            "listen=YES", "listen_address=" + path.server_ip, "listen_port=%d" % port,
            "background=NO", "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES",
            "anon_root=" + root, "write_enable=YES", "anon_upload_enable=YES",
            "anon_mkdir_write_enable=YES", "anon_other_write_enable=YES", "anon_umask=022",
            "secure_chroot_dir=" + empty, "pasv_enable=YES", "pasv_address=" + path.server_ip,
            "pasv_min_port=40000", "pasv_max_port=40999", "seccomp_sandbox=NO", "max_per_ip=0",
            "max_clients=0", "xferlog_enable=NO", ""]))
    log = open(os.path.join(work, log_name + ".log"), "w")
    server = subprocess.Popen(path.in_server(shutil.which("vsftpd") or "/usr/sbin/vsftpd",
                                             config),
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                              start_new_session=True)
    wait_until_listening(path, server, port, "vsftpd (see %s)" % log.name)
    return server


def wait_until_listening(path, server, port, what):
    """Returns once the client namespace can connect to port at the server's address; leaves
    saying what did not start when server ends first or the time runs out."""
    wait_for(lambda: server.poll() is not None or quiet(
        *path.in_client("bash", "-c", "exec 3<>/dev/tcp/%s/%d" % (path.server_ip, port)),
        check=False).returncode == 0, what)
    if server.poll() is not None:
        raise SystemExit("netpath: %s did not start" % what)


def stop(process):
    if process is not None and process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait()
