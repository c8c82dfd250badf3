"""The map viewer in a real browser: korvid maps the rendered room of
examples/live with export_html, and a small hall from korvid-make-hall whose
page korvid-view makes from the saved map; headless Chromium opens each page.

Checked on each: no console error or exception; the scene holds exactly the
markers and views of the map (the names in the JSON export of the same run,
against the instances the page placed); the screenshot is not blank; at the
pixel where the camera's matrices put a marker's centre (projected here from
the marker's pose in the JSON export, the side that faces the camera worked
out here too) the screenshot shows that side's colour; a click there selects
the marker and names it in the details panel; the layer switches and the
camera buttons draw without error.

Exit status 77 (a skip for ctest) when no Chromium is installed.

  viewer_browser_test.py --bin BUILD_DIR --source SOURCE_DIR --work DIR
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import chromium  # noqa: E402

SKIP = 77
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def run(args, cwd):
    done = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout)
        raise SystemExit("%s ended with status %d" % (" ".join(args), done.returncode))
    return done.stdout


def rotation_matrix(w):
    """Rodrigues: the rotation of a rotation vector, as rows."""
    angle = math.sqrt(sum(x * x for x in w))
    if angle < 1e-12:
        return [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    k = [x / angle for x in w]
    c, s = math.cos(angle), math.sin(angle)
    K = [[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]]
    return [
        [(1 if i == j else 0) + s * K[i][j] + (1 - c) * sum(K[i][m] * K[m][j] for m in range(3)) for j in range(3)]
        for i in range(3)
    ]


def project(camera, point):
    """Page pixel (x, y) and the depth along the line of sight of a world
    point, by the camera's column-major matrices; None behind the camera."""
    p = list(point) + [1.0]
    view, proj = camera["worldToCamera"], camera["projection"]
    eye = [sum(view[c * 4 + r] * p[c] for c in range(4)) for r in range(4)]
    clip = [sum(proj[c * 4 + r] * eye[c] for c in range(4)) for r in range(4)]
    if clip[3] <= 0:
        return None
    x, y = clip[0] / clip[3], clip[1] / clip[3]
    return ((x + 1) / 2 * camera["width"], (1 - y) / 2 * camera["height"], -eye[2])


def colour(hex_text):
    return tuple(int(hex_text[i : i + 2], 16) for i in (1, 3, 5))


def wait_ready(browser):
    return browser.evaluate(
        """new Promise((resolve) => {
          const poll = () => {
            if (window.korvidView && (korvidView.ready || korvidView.error))
              resolve({ready: korvidView.ready, error: korvidView.error});
            else setTimeout(poll, 20);
          };
          poll();
        })""",
        await_promise=True,
    )


def check_page(browser, page, export, label):
    print("== %s: %s" % (label, page), flush=True)
    browser.open(page)
    state = wait_ready(browser)
    if not check(state["ready"] and not state["error"], "%s: the page is ready (%s)" % (label, state["error"])):
        return
    with open(export) as f:
        data = json.load(f)

    # The scene against the map.
    names = [m["name"] for m in data["markers"]]
    views = [v["name"] for v in data["views"]]
    instances = browser.evaluate("korvidView.instances()")
    check(browser.evaluate("korvidView.markerNames") == names, "%s: the page's markers are the map's" % label)
    check(browser.evaluate("korvidView.viewNames") == views, "%s: the page's views are the map's" % label)
    check(
        instances == {"markers": len(names), "backs": len(names), "views": len(views), "viewPoints": len(views)},
        "%s: %s instances for %d markers and %d views" % (label, instances, len(names), len(views)),
    )

    # Not blank: the default picture has many pixels off the background.
    palette = browser.evaluate("korvidView.palette")
    background = colour(palette["background"])
    width, height, rows = browser.screenshot()
    off = sum(
        1
        for row in rows[:: 4]
        for i in range(0, len(row), 12)
        if max(abs(row[i + c] - background[c]) for c in range(3)) > 24
    )
    check(off > 0.01 * (width // 4) * (height // 4), "%s: the screenshot is not blank (%d pixels off)" % (label, off))

    # A marker where its projection says: markers alone (names, views and
    # path switched off), the nearest marker that shows large enough and is
    # not the world marker (the axes start at its centre).
    for switch in ("show-names", "show-views", "show-path"):
        browser.evaluate("document.getElementById('%s').click()" % switch)
    browser.evaluate("korvidView.render()")
    camera = browser.evaluate("korvidView.camera()")
    eye = camera["position"]
    candidates = []
    for marker in data["markers"]:
        if marker["name"] == data["fixed_marker"] or marker["translation"][0] is None:
            continue
        centre = marker["translation"]
        at = project(camera, centre)
        corner = project(camera, marker["corners_world"][0])
        if at is None or corner is None:
            continue
        size = math.hypot(at[0] - corner[0], at[1] - corner[1])
        inside = 20 < at[0] < camera["width"] - 20 and 20 < at[1] < camera["height"] - 20
        if inside and size > 8:
            candidates.append((at[2], marker, at))
    if not check(candidates, "%s: a marker shows large enough to be checked" % label):
        return
    _, marker, at = min(candidates, key=lambda c: c[0])
    R = rotation_matrix(marker["rotation_vector"])
    normal = [R[i][2] for i in range(3)]
    towards_eye = [eye[i] - marker["translation"][i] for i in range(3)]
    front = sum(normal[i] * towards_eye[i] for i in range(3)) > 0
    suspicious = marker.get("check", {}).get("suspicious", False)
    if front:
        expected = colour(palette["suspicious" if suspicious else "front"])
    else:
        expected = colour(palette["suspiciousBack" if suspicious else "back"])
    width, height, rows = browser.screenshot()
    x, y = int(at[0]), int(at[1])
    seen = tuple(rows[y][3 * x + c] for c in range(3))
    check(
        max(abs(seen[c] - expected[c]) for c in range(3)) <= 40,
        "%s: marker %s (%s face) at (%d, %d) shows %s, expected about %s"
        % (label, marker["name"], "printed" if front else "back", x, y, seen, expected),
    )

    # A click on it names it.
    browser.click(at[0], at[1])
    selected = browser.evaluate("korvidView.selected()")
    info = browser.evaluate("document.getElementById('info').hidden ? '' : document.getElementById('info').textContent")
    check(
        selected == {"kind": "marker", "name": marker["name"]} and marker["name"] in info,
        "%s: a click on %s selects it (%s) and shows its name" % (label, marker["name"], selected),
    )

    # The optional layers and the camera buttons.
    for switch in ("show-edges", "colour-rms", "show-ellipsoids", "show-views"):
        browser.evaluate("document.getElementById('%s').click()" % switch)
    # Magnified ten times: far larger ones pile up transparent layers that
    # a software renderer fills slowly.
    browser.evaluate(
        "(() => { const s = document.getElementById('ellipsoid-scale'); s.value = 1;"
        " s.dispatchEvent(new Event('input')); })()"
    )
    browser.evaluate("korvidView.render()")
    browser.evaluate("document.getElementById('show-ellipsoids').click()")
    for preset in ("top", "front", "side", "fit"):
        browser.evaluate("document.getElementById('view-%s').click(); korvidView.render()" % preset)
    check(not browser.errors(), "%s: no console error: %s" % (label, browser.errors()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the build folder")
    parser.add_argument("--source", required=True, help="the source folder")
    parser.add_argument("--work", required=True, help="a folder for the maps (emptied first)")
    args = parser.parse_args()
    binary = chromium.find_chromium()
    if not binary:
        print("no Chromium installed (scripts/install-deps.sh installs it): skipped")
        return SKIP

    args.bin, args.work = os.path.abspath(args.bin), os.path.abspath(args.work)
    korvid = os.path.join(args.bin, "shell", "korvid")
    korvid_view = os.path.join(args.bin, "shell", "korvid-view")
    make_hall = os.path.join(args.bin, "processor", "korvid-make-hall")
    shutil.rmtree(args.work, ignore_errors=True)
    room = os.path.join(args.work, "room")
    hall = os.path.join(args.work, "hall")
    shutil.copytree(os.path.join(args.source, "examples", "live"), room)
    os.makedirs(hall)

    with open(os.path.join(room, "korvid.ini"), "a") as ini:
        ini.write("export_html=map.html\nexport_json=map.json\n")
    run([korvid, "korvid.ini"], room)
    run([make_hall, "--markers", "24", "--frames", "160", "--ini", "korvid.ini", "frames.txt"], hall)
    with open(os.path.join(hall, "korvid.ini"), "a") as ini:
        ini.write("export_json=map.json\n")
    run([korvid, "korvid.ini"], hall)
    run([korvid_view, "map.txt", "-o", "view.html"], hall)

    with chromium.Chromium(binary, width=900, height=600) as browser:
        check_page(browser, os.path.join(room, "map.html"), os.path.join(room, "map.json"), "room")
        check_page(browser, os.path.join(hall, "view.html"), os.path.join(hall, "map.json"), "hall")
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
