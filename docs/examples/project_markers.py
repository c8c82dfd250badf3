#!/usr/bin/env python3
"""Projects the markers of a korvid map into the photos of its views.

    project_markers.py MAP.json [FRAMES]

MAP.json is the map as export_json writes it. For every view the script
prints where the corners of each mapped marker fall in that view's image
(pixels, OpenCV's camera model with the map's intrinsics and distortion).
Given FRAMES, the frame file written beside the map (<map>.frames: one
frame per view, in the order of the JSON's views), it compares the
projected corners of the markers each view saw with the corners that were
measured (in the corner order the JSON states), prints their root mean square distance, and exits with status 1
when it exceeds 3 pixels. Plain Python 3, no packages.
"""
import json
import math
import sys


def rotation(w):
    """The rotation matrix of a rotation vector (Rodrigues' formula)."""
    angle = math.sqrt(sum(x * x for x in w))
    if angle < 1e-12:
        return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    kx, ky, kz = (x / angle for x in w)
    c, s = math.cos(angle), math.sin(angle)
    t = 1 - c
    return [[c + kx * kx * t, kx * ky * t - kz * s, kx * kz * t + ky * s],
            [ky * kx * t + kz * s, c + ky * ky * t, ky * kz * t - kx * s],
            [kz * kx * t - ky * s, kz * ky * t + kx * s, c + kz * kz * t]]


def project(camera, point):
    """OpenCV's projection (cv::projectPoints) of a point in the camera frame."""
    x, y = point[0] / point[2], point[1] / point[2]
    r2 = x * x + y * y
    radial = 1 + camera["k1"] * r2 + camera["k2"] * r2 * r2 + camera["k3"] * r2 ** 3
    xd = x * radial + 2 * camera["p1"] * x * y + camera["p2"] * (r2 + 2 * x * x)
    yd = y * radial + camera["p1"] * (r2 + 2 * y * y) + 2 * camera["p2"] * x * y
    return camera["fx"] * xd + camera["cx"], camera["fy"] * yd + camera["cy"]


def to_camera(view, point):
    """A world point in the frame of a view (world_from_camera inverted)."""
    R = rotation(view["rotation_vector"])
    d = [point[i] - view["translation"][i] for i in range(3)]
    return [sum(R[r][i] * d[r] for r in range(3)) for i in range(3)]


def read_frames(path):
    """The frames of a frame file: per frame, marker name -> 4 measured corners."""
    with open(path) as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    frames, at = [], 1
    for _ in range(int(lines[0])):
        count = int(lines[at])
        at += 1
        frame = {}
        for line in lines[at:at + count]:
            fields = line.split()
            values = [float(v) for v in fields[7:15]]
            frame[fields[0]] = [(values[2 * k], values[2 * k + 1]) for k in range(4)]
        at += count
        frames.append(frame)
    return frames


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        korvid_map = json.load(f)
    camera = korvid_map["camera"]
    markers = {m["name"]: m for m in korvid_map["markers"]}
    frames = read_frames(argv[2]) if len(argv) == 3 else None
    # Frame files list corners in the detector's order; a map exported with
    # OpenCV's marker axes lists them top-left first, clockwise.
    opencv = korvid_map["conventions"]["marker_frame"].startswith("OpenCV")
    order = [1, 0, 3, 2] if opencv else [0, 1, 2, 3]
    squared, count = 0.0, 0
    for v, view in enumerate(korvid_map["views"]):
        print(view["name"], view.get("image") or "")
        for name, marker in markers.items():
            corners = [to_camera(view, c) for c in marker["corners_world"]]
            if any(c[2] <= 0 for c in corners):
                continue  # behind the camera
            pixels = [project(camera, c) for c in corners]
            print("  " + name + " " + " ".join("%.2f %.2f" % p for p in pixels))
            if frames is not None and name in frames[v]:
                measured = [frames[v][name][k] for k in order]
                for (u, w), (mu, mw) in zip(pixels, measured):
                    squared += (u - mu) ** 2 + (w - mw) ** 2
                    count += 1
    if frames is not None:
        rms = math.sqrt(squared / count) if count else float("nan")
        print("corners compared: %d, RMS %.3f px" % (count, rms))
        return 0 if count and rms <= 3 else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
