#!/usr/bin/python3
"""The front-end's page in a real browser, used as a person would: add a link
served by the lab tracker and one HTTP source under a download budget, watch
the progress grow, play the film while it arrives, seek long after the page
was loaded, pause and resume, and check the finished file. Then the agent is
killed and the page must say so.

Runs headless Chromium through chromedriver; needs loopback only (the suite
runs it in a private network namespace). Prints the timings it saw.
Exit 0 passed, 1 failed, 77 skipped (no browser on this machine)."""

import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
FILM_SECONDS = 40
DOWNLOAD_SECONDS = 30  # the budget is chosen so that the download takes this long
SEEK_AFTER_LOAD_S = 30  # longer than a control signature lives


class Failure(Exception):
    pass


def log(text):
    print("ui_browser: " + text, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, check, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise Failure("timed out after %d s waiting for %s" % (timeout, what))


class Child:
    def __init__(self, argv, log_path):
        self.log_path = log_path
        self.out = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_text(self, pattern, timeout):
        def found():
            if self.proc.poll() is not None:
                raise Failure("%s exited early:\n%s" % (self.log_path, self.text()[-2000:]))
            return re.search(pattern, self.text())
        return wait_for(pattern, found, timeout)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


def make_film(path):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=duration=%d:size=480x270:rate=25" % FILM_SECONDS, "-f", "lavfi", "-i",
         "sine=frequency=440:duration=%d" % FILM_SECONDS, "-c:v", "libvpx-vp9", "-b:v", "800k", "-minrate", "800k", "-maxrate", "800k",
         "-deadline", "realtime", "-cpu-used", "8", "-g", "50", "-c:a", "libopus", "-b:a", "48k",
         # The index at the front: a seek needs no read at the end of a file
         # that is still arriving.
         "-cues_to_front", "1", "-shortest", "-y", path],
        check=True, stdin=subprocess.DEVNULL)


def sha1_of(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def start_browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1100,1300",
                 "--autoplay-policy=no-user-gesture-required", "--mute-audio"]:
        opts.add_argument(flag)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        log("SKIPPED: chromium and chromedriver are not installed (scripts/setup installs them)")
        return SKIP
    try:
        import selenium  # noqa: F401
    except ImportError:
        log("SKIPPED: python3-selenium is not installed")
        return SKIP

    work = tempfile.mkdtemp(prefix="ui-browser-")
    children = []
    driver = None
    ok = False
    try:
        film = os.path.join(work, "film.webm")
        make_film(film)
        size = os.path.getsize(film)
        film_id = sha1_of(film)
        link = "tarvo://N=film.webm|S=%d|H=%s|" % (size, film_id)
        # A budget under which the download takes about DOWNLOAD_SECONDS,
        # above the film's own rate so that playback keeps up.
        budget_kbps = size * 8 // 1000 // DOWNLOAD_SECONDS
        log("film %d bytes, id %s, download budget %d kbit/s" % (size, film_id, budget_kbps))

        source = Child([os.path.join(args.bin, "vrm-source"), "--port", "0", "--file", film],
                       os.path.join(work, "source.log"))
        children.append(source)
        source_port = int(source.wait_text(r"listening on (\d+)", 60).group(1))
        tracker = Child([os.path.join(args.bin, "vrm-tracker"), "--udp-port", "0", "--http-port", "0",
                         "--file", "%s:%d" % (film_id, size), "--hb-gap", "5",
                         "--source", "127.0.0.1:%d" % source_port],
                        os.path.join(work, "tracker.log"))
        children.append(tracker)
        m = tracker.wait_text(r"tracker udp port:(\d+).*http port:(\d+)", 30)
        udp_port, http_port = m.group(1), m.group(2)
        ui = Child([os.path.join(args.bin, "daderarav-ui"), "--port", "0",
                    "--control-port", str(free_port()),
                    "--agent-log", os.path.join(work, "agent.log"),
                    "--tracker", "127.0.0.1:" + udp_port,
                    "--http-tracker", "http://127.0.0.1:%s/rt/vrmroute" % http_port],
                   os.path.join(work, "ui.log"))
        children.append(ui)
        url = ui.wait_text(r"page at (http://\S+)", 60).group(1)
        log("page at " + url)

        downloads = os.path.join(work, "downloads")
        os.mkdir(downloads)
        driver = start_browser(os.path.join(work, "profile"))
        driver.set_script_timeout(30)
        driver.get(url)
        loaded = time.monotonic()
        js = driver.execute_script

        wait_for("the page to show the agent answering",
                 lambda: js("return document.getElementById('agent').hidden"), 30)
        # Every control must have a name a screen reader can say.
        unnamed = js("""
          return [...document.querySelectorAll('input, button, progress, video')].filter(e => {
            if (e.getAttribute('aria-label')) return false;
            if (e.tagName === 'BUTTON' && e.textContent.trim()) return false;
            return !(e.id && document.querySelector('label[for="' + e.id + '"]'));
          }).map(e => e.outerHTML.slice(0, 60));""")
        if unnamed:
            raise Failure("controls without an accessible name: %s" % unnamed)

        driver.find_element("id", "down-budget").clear()
        driver.find_element("id", "down-budget").send_keys(str(budget_kbps))
        driver.find_element("id", "set-budgets").click()
        wait_for("the budget to be taken",
                 lambda: "Budgets set" in driver.find_element("id", "messages").text, 20)

        # A malformed link is refused with a message, and nothing is added.
        driver.find_element("id", "link").send_keys("tarvo://N=x|S=0|H=abc|")
        driver.find_element("id", "folder").send_keys(downloads)
        driver.find_element("id", "add").click()
        wait_for("the message about a bad link",
                 lambda: "size (S=)" in driver.find_element("id", "messages").text, 20)
        driver.find_element("id", "link").clear()
        driver.find_element("id", "link").send_keys(link)
        driver.find_element("id", "add").click()
        wait_for("the download's row", lambda: js("return document.querySelector('#tasks li')"), 20)

        def progress():
            return js("const b = document.querySelector('#tasks progress');"
                      "return b ? [b.value, b.max] : [0, 1];")

        first = wait_for("the progress bar to move", lambda: progress()[0] > 0 and progress(), 60)
        value, maximum = progress()
        fraction_at_play = value / maximum
        if fraction_at_play >= 0.5:
            raise Failure("the download was at %.0f %% before Play" % (100 * fraction_at_play))
        js("""window.seen = {errors: 0};
              const v = document.getElementById('player');
              v.addEventListener('error', () => window.seen.errors++);""")
        driver.find_element("css selector", "#tasks button[aria-label^='Play']").click()
        play_clicked = time.monotonic()
        wait_for("the first frame", lambda: js(
            "const v = document.getElementById('player'); return v.currentTime > 0 && v.readyState >= 2"),
            60, step=0.05)
        first_frame_s = time.monotonic() - play_clicked
        wait_for("the progress bar to grow", lambda: progress()[0] > first[0], 30)
        wait_for("currentTime to pass 5 s", lambda: js(
            "return document.getElementById('player').currentTime > 5"), 60)
        if js("return window.seen.errors || document.getElementById('player').error"):
            raise Failure("the player reported an error")
        fraction = progress()[0] / progress()[1]
        driver.save_screenshot(args.screenshot)
        log("screenshot at %.0f %% downloaded: %s" % (100 * fraction, args.screenshot))

        # Pause stops the growth; resume goes on.
        driver.find_element("css selector", "#tasks button[aria-label^='Pause']").click()
        wait_for("the paused state", lambda: js(
            "return document.querySelector('#tasks .state').textContent") == "paused", 20)
        time.sleep(1.5)  # a poll that was on its way when the task paused
        held = progress()[0]
        time.sleep(3)
        if progress()[0] != held:
            raise Failure("the progress grew while paused: %d then %d" % (held, progress()[0]))
        driver.find_element("css selector", "#tasks button[aria-label^='Resume']").click()
        wait_for("growth after resume", lambda: progress()[0] > held, 40)

        # The player seeks long after the page was loaded: its new range
        # request must be signed afresh by the front-end.
        wait_for("%d s after loading" % SEEK_AFTER_LOAD_S,
                 lambda: time.monotonic() - loaded >= SEEK_AFTER_LOAD_S, 120, step=0.5)
        target = 2.0
        js("""const v = document.getElementById('player');
              window.seen.seeked = false;
              v.addEventListener('seeked', () => window.seen.seeked = true, {once: true});
              v.currentTime = arguments[0]; if (v.paused) v.play();""", target)
        seek_at = time.monotonic()
        wait_for("playback after the seek", lambda: js(
            "const v = document.getElementById('player');"
            "return window.seen.seeked && !v.paused && v.currentTime > arguments[0] + 0.5", target + 0.0),
            60, step=0.05)
        seek_resume_s = time.monotonic() - seek_at
        if js("return window.seen.errors || document.getElementById('player').error"):
            raise Failure("the player reported an error after the seek")

        wait_for("the finished state", lambda: js(
            "return document.querySelector('#tasks .state').textContent") == "finished", 120, step=0.5)
        got = sha1_of(os.path.join(downloads, "film.webm"))
        if got != film_id:
            raise Failure("the file's SHA-1 is %s, the link's %s" % (got, film_id))

        # The agent dies: the page must say so.
        agent_pid = int(open("/proc/%d/task/%d/children" % (ui.proc.pid, ui.proc.pid)).read().split()[0])
        os.kill(agent_pid, signal.SIGKILL)
        banner = wait_for("the page to tell of the agent's death", lambda: js(
            "const a = document.getElementById('agent'); return !a.hidden && a.textContent"), 20)
        log("page says after the agent was killed: " + banner)
        driver.save_screenshot(os.path.splitext(args.screenshot)[0] + "-agent-killed.png")

        driver.quit()
        driver = None
        code = ui.stop()
        if code != 0:
            raise Failure("daderarav-ui exited with %s:\n%s" % (code, ui.text()[-2000:]))
        log("timings: first frame %.2f s after Play (at %.0f %% downloaded), "
            "playback %.2f s after a seek made %.0f s after loading" %
            (first_frame_s, 100 * fraction_at_play, seek_resume_s, seek_at - loaded))
        ok = True
    except Failure as e:
        log("FAILED: %s" % e)
        for name in ("ui.log", "agent.log", "tracker.log", "source.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    tail = f.read()[-3000:].decode("utf-8", "replace")
                print("--- %s\n%s" % (name, tail))
        if driver is not None:
            try:
                driver.save_screenshot(os.path.splitext(args.screenshot)[0] + "-failed.png")
            except Exception:
                pass
    finally:
        if driver is not None:
            driver.quit()
        for c in reversed(children):
            c.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
