// Synthetic AprilTag scenes: markers and background walls placed in a world
// frame, seen by a pinhole camera with OpenCV's five distortion terms, rendered
// anti-aliased with optional blur and noise. The renderer is the reference the
// tests and the demo data are made from, so it follows the same conventions as
// the rest of korvid:
//  - a pose maps local coordinates into its parent frame, X_parent = R(w) X + t,
//    with w a rotation vector;
//  - tag coordinates X, Y run from -1 to 1 across the black square, marker
//    frame point (X, Y, 0) * halfSize; the printed face is on the +Z side;
//  - the data cell in row i (along +Y) and column j (along +X) is bit
//    i*d + (d-1-j) of the code, and a set bit is printed white;
//  - projection: x = X/Z, y = Y/Z, then OpenCV's model (cv::projectPoints):
//    d = 1 + k1 r^2 + k2 r^4 + k3 r^6, x' = x d + 2 p1 x y + p2 (r^2 + 2 x^2),
//    y' = y d + p1 (r^2 + 2 y^2) + 2 p2 x y, u = fx x' + cx, v = fy y' + cy.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace synth {

struct Pose {
  cv::Vec3d w;  // rotation vector, radians
  cv::Vec3d t;

  cv::Matx33d rotation() const;
  cv::Vec3d apply(const cv::Vec3d& local) const { return rotation() * local + t; }
  Pose inverse() const;
  // this * other: first other, then this.
  Pose compose(const Pose& other) const;
  static Pose fromMatrix(const cv::Matx33d& R, const cv::Vec3d& t);
  // A camera pose (camera -> world) at `eye` whose optical axis (+Z) points at
  // `target`, with image "down" (+Y) as close to world `down` as possible.
  static Pose lookAt(const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& down);
};

// The largest image that is rendered, in pixels (8192x8192): its float
// buffer alone takes 256 MB.
inline constexpr long long kMaxRenderPixels = 1LL << 26;

// The widest Gaussian blur that is rendered, in pixels.
inline constexpr double kMaxBlurSigma = 100;

struct Camera {
  double fx = 500, fy = 500, cx = 320, cy = 240, k1 = 0, k2 = 0;
  double p1 = 0, p2 = 0, k3 = 0;
  int width = 640, height = 480;

  // Pixel of a camera-frame point; false when it lies behind the camera.
  bool project(const cv::Vec3d& point_in_camera, cv::Point2d* pixel) const;
  // Unit-depth ray (x, y, 1) of a pixel, distortion removed iteratively
  // (fixed-point steps for k1, k2 alone, Newton's method with p1, p2, k3).
  cv::Vec3d ray(double u, double v) const;

  // The default camera's field of view at another image size: focal length
  // 500 px per 640 px of width, the principal point in the middle.
  static Camera ofSize(int width, int height) {
    Camera camera;
    camera.width = width;
    camera.height = height;
    camera.fx = camera.fy = 500.0 * width / 640;
    camera.cx = width / 2.0;
    camera.cy = height / 2.0;
    return camera;
  }
};

struct Marker {
  std::string name;  // e.g. "Tag36h11.3"
  int gridSize = 6;
  int borderWidth = 1;
  std::uint64_t code = 0;
  double halfSize = 0.1;  // half the side of the black square, world units
  Pose world_from_marker;
  // White paper around the black square, in cells (at least 1 for detection).
  double quietCells = 2;
  // Tag point (-1,-1),(1,-1),(1,1),(-1,1) in world coordinates.
  cv::Vec3d cornerInWorld(int k) const;
};

// A flat rectangle of the background, both sides visible.
struct Wall {
  Pose world_from_wall;
  double halfWidth = 1, halfHeight = 1;
  double grey = 0.55;       // base brightness, 0..1
  double textureScale = 0;  // period of a soft pattern (world units); 0: plain
};

struct Scene {
  Camera camera;
  std::vector<Marker> markers;
  std::vector<Wall> walls;
  std::vector<std::pair<std::string, Pose>> views;  // name, world_from_camera
  double background = 0.35;                         // where no surface is hit
};

struct RenderOptions {
  int supersample = 3;    // samples per pixel side
  double blurSigma = 0;   // Gaussian blur after rendering, pixels
  double noiseSigma = 0;  // additive Gaussian noise, grey levels (0..255)
  std::uint64_t seed = 1;
  double black = 0.08, white = 0.92;  // printed ink and paper brightness
};

// Renders the view seen from `world_from_camera` as an 8-bit BGR image.
cv::Mat renderView(const Scene& scene, const Pose& world_from_camera, const RenderOptions& options);

// The true pixels of marker `m`'s corners seen from a view, in detection
// corner order; false when a corner is behind the camera.
bool projectCorners(const Scene& scene,
                    const Marker& m,
                    const Pose& world_from_camera,
                    cv::Point2d corners[4]);

// Scene text: one item per line, '#' comments, blank lines ignored.
//   camera fx fy cx cy k1 k2 width height [p1 p2 k3]
//   marker NAME GRID CODE HALF_SIZE w0 w1 w2 t0 t1 t2
//   wall HALF_W HALF_H GREY TEXTURE w0 w1 w2 t0 t1 t2
//   view NAME w0 w1 w2 t0 t1 t2
// Poses are local -> world. Numbers are written with 17 significant digits;
// p1 p2 k3 only when one of them is not zero.
void writeScene(std::ostream& out, const Scene& scene);
// Returns false and sets *error (with the line number) on malformed input.
bool readScene(std::istream& in, Scene* scene, std::string* error);

// A room whose four walls carry `markersPerWall` markers at eye height, and a
// camera that walks a small circle in the middle while turning round once,
// `viewCount` views in all; consecutive views share markers. Codes are taken
// from `codes` (ids 0, 1, 2, ... in order), names are `familyName`.id.
Scene makeRoom(const std::string& familyName,
               const std::vector<std::uint64_t>& codes,
               int gridSize,
               int markersPerWall,
               int viewCount,
               double halfSize,
               const Camera& camera);

// The positions 0 .. count-1 in an order shuffled by `seed`: a survey whose
// photos were not taken (or not sorted) in walking order. The same seed gives
// the same order on every platform.
std::vector<int> shuffledOrder(int count, std::uint64_t seed);

}  // namespace synth
