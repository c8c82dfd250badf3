"""How the map viewer scales: the page of a hall of 15,000 views and 200
markers (korvid-make-hall), mapped by korvid's batch mode with export_html.

Measured:
  - the batch run, processor seconds and wall seconds (os.wait4);
  - writing the page alone (html_benchmark, the median of 5), and its share
    of the batch run's processor seconds;
  - the page's size, and the part that is the map's data;
  - in headless Chromium (software WebGL, SwiftShader): the milliseconds
    from the start of the navigation to the first frame drawn
    (korvidView.loadMs), over --loads openings; the frames per second of an
    orbit of the camera round the map (korvidView.measureOrbit: one turn in
    --orbit-frames animation frames), and the mean milliseconds of drawing
    one frame, at the default view (from afar, views as points) and close
    to the path (views as frusta);
  - the processor time the browser's processes spent on the loads and on
    each frame of the orbit: on a machine shared with other work the wall
    clock says more about the others than about the page.

  viewer_benchmark.py --bin BUILD_DIR [--work DIR] [--markers 200]
                      [--frames 15000] [--loads 5] [--orbit-frames 120]
                      [--picture FILE] [--page FILE]

--picture writes a screenshot of the rendered room of examples/live in the
viewer instead (the picture of the README), at 960 x 540; --page measures
a page in the browser only.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import chromium  # noqa: E402


def timed_run(args, cwd):
    """(processor seconds, wall seconds) of a run that must succeed."""
    start = time.time()
    with open(os.path.join(cwd, "run.log"), "w") as log:
        process = subprocess.Popen(args, cwd=cwd, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("%s ended with status %d (see %s/run.log)" % (" ".join(args), process.returncode, cwd))
    return usage.ru_utime + usage.ru_stime, time.time() - start


def wait_ready(browser):
    state = browser.evaluate(
        """new Promise((resolve) => {
          const poll = () => {
            if (window.korvidView && (korvidView.ready || korvidView.error))
              resolve({ready: korvidView.ready, error: korvidView.error, loadMs: korvidView.loadMs});
            else setTimeout(poll, 20);
          };
          poll();
        })""",
        await_promise=True,
    )
    if not state["ready"]:
        raise SystemExit("the page failed: %s" % state["error"])
    return state["loadMs"]


def picture(args, binary):
    work = os.path.join(args.work, "room")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(os.path.join(args.source, "examples", "live"), work)
    with open(os.path.join(work, "korvid.ini"), "a") as ini:
        ini.write("export_html=map.html\n")
    timed_run([os.path.join(args.bin, "shell", "korvid"), "korvid.ini"], work)
    with chromium.Chromium(binary, width=960, height=540) as browser:
        browser.open(os.path.join(work, "map.html"))
        wait_ready(browser)
        # The room from nearer than the fitted view, a marker picked.
        browser.evaluate("korvidView.select('marker', 'Tag36h11.3'); korvidView.zoom(0.55)")
        with open(args.picture, "wb") as f:
            f.write(browser.screenshot_png())
    print("%s: %d bytes" % (args.picture, os.path.getsize(args.picture)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the build folder")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--work", default="/tmp/korvid-viewer-benchmark")
    parser.add_argument("--markers", type=int, default=200)
    parser.add_argument("--frames", type=int, default=15000)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--orbit-frames", type=int, default=120)
    parser.add_argument("--picture")
    parser.add_argument("--page", help="measure this page in the browser only")
    args = parser.parse_args()
    args.bin, args.work = os.path.abspath(args.bin), os.path.abspath(args.work)
    binary = chromium.find_chromium()
    if not binary:
        raise SystemExit("no Chromium installed")
    os.makedirs(args.work, exist_ok=True)
    if args.picture:
        picture(args, binary)
        return

    if args.page:
        measure_page(args, binary, args.page)
        return
    hall = os.path.join(args.work, "hall-%d-%d" % (args.markers, args.frames))
    shutil.rmtree(hall, ignore_errors=True)
    os.makedirs(hall)
    subprocess.run(
        [os.path.join(args.bin, "processor", "korvid-make-hall"), "--markers", str(args.markers),
         "--frames", str(args.frames), "--ini", "korvid.ini", "frames.txt"],
        cwd=hall, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(hall, "korvid.ini"), "a") as ini:
        ini.write("export_html=map.html\nverbose=false\n")
    cpu, wall = timed_run([os.path.join(args.bin, "shell", "korvid"), "korvid.ini"], hall)
    print("batch run: %.1f s processor, %.1f s wall" % (cpu, wall), flush=True)

    out = subprocess.run(
        [os.path.join(args.bin, "graph", "html_benchmark"), os.path.join(hall, "map.txt")],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    figures = dict(line.split(" ", 1) for line in out.splitlines())
    write = float(figures["write_seconds_median"])
    print("page written in %.3f s: %.2f %% of the batch run's processor time" % (write, 100 * write / cpu))
    page = os.path.join(hall, "map.html")
    print("page %.2f MB: data %.2f MB, library and viewer %.2f MB" % (
        os.path.getsize(page) / 1e6, int(figures["data_bytes"]) / 1e6, int(figures["library_bytes"]) / 1e6))

    measure_page(args, binary, page)


def measure_page(args, binary, page):
    with chromium.Chromium(binary, width=1280, height=800) as browser:
        loads, load_cpu = [], []
        for _ in range(args.loads):
            before = browser.cpu_seconds()
            browser.open(page)
            loads.append(wait_ready(browser))
            load_cpu.append(browser.cpu_seconds() - before)
        print("open to first frame: median %.0f ms (min %.0f, max %.0f, %d loads); the browser's processor time %.2f s (median)" % (
            statistics.median(loads), min(loads), max(loads), len(loads), statistics.median(load_cpu)), flush=True)
        middle = browser.evaluate("korvidView.viewNames[Math.floor(korvidView.viewNames.length / 2)]")
        for label, place in (
            ("the whole hall", "korvidView.preset('fit')"),
            ("3 m from a view", "korvidView.preset('fit'); korvidView.focus('view', '%s', 3)" % middle),
        ):
            browser.evaluate(place)
            detail = browser.evaluate("korvidView.viewDetail()")
            before = browser.cpu_seconds()
            orbit = browser.evaluate("korvidView.measureOrbit(%d)" % args.orbit_frames, await_promise=True)
            cpu_ms = 1000 * (browser.cpu_seconds() - before) / args.orbit_frames
            print("orbit, %s [%s]: %.1f fps, %.1f ms to draw a frame, %.1f ms of processor time a frame" % (
                label, detail, orbit["fps"], orbit["drawMs"], cpu_ms))
        if browser.errors():
            print("console errors: %s" % browser.errors())
    print("load average: %s" % " ".join("%.1f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main()
