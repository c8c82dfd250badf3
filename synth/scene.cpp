/*
 * Renders synthetic views of flat markers and walls, and reads and writes scenes as text. Pose
 * converts between rotation vectors and matrices, and Camera::project applies OpenCV's radial and
 * tangential distortion while Camera::ray inverts it for each sample. renderView first prepares
 * every surface for the view (the ray rotation, the camera centre in the surface frame and a pixel
 * bounding box). It then casts supersampled rays against the prepared planes, keeps the nearest
 * hit, shades it from marker bits or wall texture, and finally blurs, adds noise and converts to 8
 * bits. writeScene and readScene share one line format, makeRoom builds a four-wall room and
 * shuffledOrder gives a seeded permutation.
 */
#include "synth/scene.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <istream>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <random>
#include <sstream>

#include "base/log.h"

namespace synth {

// Converts the rotation vector w to a matrix by Rodrigues' formula; this runs afresh on each call,
// so each apply and compose pays for one conversion.
cv::Matx33d Pose::rotation() const {
  cv::Matx33d R;
  cv::Rodrigues(w, R);
  return R;
}

Pose Pose::fromMatrix(const cv::Matx33d& R, const cv::Vec3d& t) {
  Pose p;
  cv::Rodrigues(R, p.w);
  p.t = t;
  return p;
}

Pose Pose::inverse() const {
  // For X_parent = R X + t the inverse is X = R^T X_parent - R^T t, with the transpose serving as
  // the inverse rotation.
  const cv::Matx33d Rt = rotation().t();
  return fromMatrix(Rt, -(Rt * t));
}

Pose Pose::compose(const Pose& other) const {
  const cv::Matx33d R = rotation();
  // this after other maps X to R (R_o X + t_o) + t, giving rotation R R_o and translation R t_o +
  // t.
  return fromMatrix(R * other.rotation(), R * other.t + t);
}

Pose Pose::lookAt(const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& down) {
  // z is the unit viewing direction and x = down × z, so y = z × x is the part of `down`
  // perpendicular to z, normalised, and x, y, z form a right-handed frame.
  const cv::Vec3d z = cv::normalize(target - eye);
  const cv::Vec3d x = cv::normalize(down.cross(z));
  const cv::Vec3d y = z.cross(x);
  // The columns are x, y, z, so the matrix maps camera axes into world axes; with the eye as
  // translation the pose is camera -> world.
  const cv::Matx33d R(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
  return fromMatrix(R, eye);
}

bool Camera::project(const cv::Vec3d& p, cv::Point2d* pixel) const {
  // Written as !(z > eps) so that a NaN depth is rejected too; points at or behind the plane z ≈ 0
  // have no pixel.
  if (!(p[2] > 1e-9)) return false;
  const double x = p[0] / p[2], y = p[1] / p[2];
  const double r2 = x * x + y * y;
  // With p1, p2 and k3 zero, only the radial terms remain and the result equals the general
  // branch. Example: fx 500, cx 320, k1 -0.25, x 0.2, y 0 gives r2 0.04, d 0.99 and u =
  // 500·0.2·0.99 + 320 = 419.
  if (p1 == 0 && p2 == 0 && k3 == 0) {
    const double d = 1 + r2 * (k1 + k2 * r2);
    *pixel = cv::Point2d(fx * x * d + cx, fy * y * d + cy);
    return true;
  }
  // Horner form of 1 + k1 r^2 + k2 r^4 + k3 r^6.
  const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double xd = x * d + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
  const double yd = y * d + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
  *pixel = cv::Point2d(fx * xd + cx, fy * yd + cy);
  return true;
}

cv::Vec3d Camera::ray(double u, double v) const {
  // Distorted normalised coordinates; they are also the starting guess, which is already exact for
  // a camera without distortion.
  const double xd = (u - cx) / fx, yd = (v - cy) / fy;
  double x = xd, y = yd;
  if (p1 != 0 || p2 != 0 || k3 != 0) {
    // Newton's method on the whole model.
    for (int i = 0; i < 20; ++i) {
      const double r2 = x * x + y * y;
      const double d = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
      // dd is the derivative of d with respect to r2, so ∂d/∂x = 2x·dd and ∂d/∂y = 2y·dd.
      const double dd = k1 + r2 * (2 * k2 + 3 * k3 * r2);
      // Residuals: the distortion model at the current guess minus the target distorted point.
      const double fu = x * d + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - xd;
      const double fv = y * d + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - yd;
      // a = ∂fu/∂x, b = ∂fu/∂y = ∂fv/∂x and c = ∂fv/∂y; the Jacobian is symmetric, so three
      // entries describe it.
      const double a = d + 2 * x * x * dd + 2 * p1 * y + 6 * p2 * x;
      const double b = 2 * x * y * dd + 2 * p1 * x + 2 * p2 * y;
      const double c = d + 2 * y * y * dd + 6 * p1 * y + 2 * p2 * x;
      const double det = a * c - b * b;
      // A zero or NaN determinant ends the iteration, keeping the current guess.
      if (!(std::abs(det) > 0)) break;
      // Cramer's rule for the symmetric 2x2 system [[a, b], [b, c]] · step = (fu, fv).
      const double sx = (c * fu - b * fv) / det, sy = (a * fv - b * fu) / det;
      x -= sx;
      y -= sy;
      // Stops once the step is shorter than 1e-15; otherwise it runs at most 20 steps.
      if (sx * sx + sy * sy < 1e-30) break;
    }
  } else if (k1 != 0 || k2 != 0) {
    // Fixed-point inversion of the radial model; converges for the mild
    // distortion of real lenses within a few iterations.
    for (int i = 0; i < 30; ++i) {
      const double r2 = x * x + y * y;
      const double d = 1 + r2 * (k1 + k2 * r2);
      // Solves x = xd / d(r(x)): each pass recomputes d from the latest guess, and all 30 passes
      // always run.
      x = xd / d;
      y = yd / d;
    }
  }
  return cv::Vec3d(x, y, 1);
}

cv::Vec3d Marker::cornerInWorld(int k) const {
  // The corners run (-1,-1), (1,-1), (1,1), (-1,1), scaled by halfSize in the marker's z = 0
  // plane. The tables are indexed directly, so k must be 0..3.
  static const double kX[4] = {-1, 1, 1, -1};
  static const double kY[4] = {-1, -1, 1, 1};
  return world_from_marker.apply(cv::Vec3d(kX[k] * halfSize, kY[k] * halfSize, 0));
}

bool projectCorners(const Scene& scene,
                    const Marker& m,
                    const Pose& world_from_camera,
                    cv::Point2d corners[4]) {
  // Inverted once and reused for all four corners.
  const Pose camera_from_world = world_from_camera.inverse();
  for (int k = 0; k < 4; ++k) {
    if (!scene.camera.project(camera_from_world.apply(m.cornerInWorld(k)), &corners[k])) {
      // Returns on the first corner at or behind the camera; corners before it are already
      // written.
      return false;
    }
  }
  return true;
}

namespace {

// A planar surface prepared for one view: the ray direction d (camera frame,
// z = 1) meets the plane at local point c + s * M d.
struct PreparedSurface {
  cv::Matx33d M;  // local_from_camera rotation
  cv::Vec3d c;    // camera centre in local coordinates
  // Hit coordinates are divided by this, so marker hits come out in tag units (-1..1 over the
  // black square) and wall hits in world units.
  double scale;   // local units per pattern unit
  // Half extents in those divided units; a hit beyond either one misses the surface.
  double extentX, extentY;
  // Set for markers, which are visible only from their +Z side; walls are seen from both sides.
  bool frontOnly;
  int index;      // marker index, or -1 - wall index
  cv::Rect bbox;  // pixels that may see it
};

// Projects 17 points along each edge of the ±ex, ±ey rectangle in the local z = 0 plane and takes
// their pixel hull. Sampling along the edges, not only the corners, follows edges that distortion
// bends.
cv::Rect boundingPixels(const Scene& scene, const Pose& camera_from_local, double ex, double ey) {
  const cv::Rect all(0, 0, scene.camera.width, scene.camera.height);
  double minU = 1e300, minV = 1e300, maxU = -1e300, maxV = -1e300;
  const int steps = 16;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i <= steps; ++i) {
      const double a = -1 + 2.0 * i / steps;
      const double X = side == 0 ? a : side == 1 ? 1 : side == 2 ? -a : -1;
      const double Y = side == 0 ? -1 : side == 1 ? a : side == 2 ? 1 : -a;
      cv::Point2d px;
      if (!scene.camera.project(camera_from_local.apply(cv::Vec3d(X * ex, Y * ey, 0)), &px)) {
        return all;  // partly behind the camera: no cheap bound
      }
      minU = std::min(minU, px.x);
      maxU = std::max(maxU, px.x);
      minV = std::min(minV, px.y);
      maxV = std::max(maxV, px.y);
    }
  }
  // Three pixels of slack around the sampled hull; this also takes in sample points up to half a
  // pixel from a pixel's centre.
  const double pad = 3;
  const double x0 = std::max(0.0, std::floor(minU - pad)),
               y0 = std::max(0.0, std::floor(minV - pad));
  const double x1 = std::min<double>(all.width, std::ceil(maxU + pad));
  const double y1 = std::min<double>(all.height, std::ceil(maxV + pad));
  // A hull wholly outside the image gives an empty rect, which renderView drops. Example: maxU -10
  // gives x1 = -7 < x0 = 0.
  if (x1 <= x0 || y1 <= y0) return cv::Rect();
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0));
}

// Maps tag coordinates onto the dd×dd cell grid (data cells plus the border on each side). Outside
// -1..1 is quiet-zone paper, border cells are ink and data cells follow the code's bits. Example:
// d 6, bw 1, dd 8, X 0.3 gives 1.3·0.5·8 = 5.2, so cx is 5.
double markerShade(const Marker& m, double X, double Y, const RenderOptions& o) {
  const int d = m.gridSize, bw = m.borderWidth, dd = d + 2 * bw;
  if (X < -1 || X >= 1 || Y < -1 || Y >= 1) return o.white;
  // The min keeps a value that rounds up to exactly 1 inside the last cell.
  const int cx = std::min(dd - 1, static_cast<int>((X + 1) * 0.5 * dd));
  const int cy = std::min(dd - 1, static_cast<int>((Y + 1) * 0.5 * dd));
  if (cx < bw || cy < bw || cx >= dd - bw || cy >= dd - bw) return o.black;
  const int i = cy - bw, j = cx - bw;
  // Example: d 6, i 3, j 4 gives bit 3·6 + (5 - 4) = 19.
  const int bit = i * d + (d - 1 - j);
  return ((m.code >> bit) & 1u) ? o.white : o.black;
}

// Zero or negative textureScale gives plain grey. Otherwise sine products with period textureScale
// add at most ±0.12 around grey, and the sum is clamped to 0..1.
double wallShade(const Wall& w, double X, double Y) {
  if (w.textureScale <= 0) return w.grey;
  const double k = 2 * M_PI / w.textureScale;
  return std::clamp(
      w.grey + 0.08 * std::sin(k * X) * std::sin(0.7 * k * Y) + 0.04 * std::sin(2.3 * k * (X + Y)),
      0.0, 1.0);
}

}  // namespace

cv::Mat renderView(const Scene& scene, const Pose& world_from_camera, const RenderOptions& o) {
  const Camera& cam = scene.camera;
  const cv::Matx33d world_R_camera = world_from_camera.rotation();
  std::vector<PreparedSurface> surfaces;
  auto prepare = [&](const Pose& world_from_local, double scale, double ex, double ey,
                     bool frontOnly, int index) {
    const cv::Matx33d Rt = world_from_local.rotation().t();
    PreparedSurface s;
    // M takes a camera-frame ray into the surface frame: local_R_world · world_R_camera.
    s.M = Rt * world_R_camera;
    // The camera centre in the surface frame; its z is the signed distance from the plane along
    // the normal.
    s.c = Rt * (world_from_camera.t - world_from_local.t);
    if (frontOnly && !(s.c[2] > 0)) return;  // printed face turned away
    s.scale = scale;
    s.extentX = ex;
    s.extentY = ey;
    s.frontOnly = frontOnly;
    s.index = index;
    // Used only for the pixel bound; the ray casting below uses M and c.
    const Pose camera_from_local = world_from_camera.inverse().compose(world_from_local);
    // Extents are scaled to local units, because boundingPixels works in the surface's own
    // coordinates.
    s.bbox = boundingPixels(scene, camera_from_local, ex * scale, ey * scale);
    // Surfaces with no pixels in the image are dropped here, so the per-pixel loop never tests
    // them.
    if (s.bbox.area() > 0) surfaces.push_back(s);
  };
  for (std::size_t i = 0; i < scene.markers.size(); ++i) {
    const Marker& m = scene.markers[i];
    const int dd = m.gridSize + 2 * m.borderWidth;
    // The pattern reaches past the black square by quietCells cells on each side. With gridSize 6,
    // borderWidth 1 (dd 8) and 2 quiet cells, extent = 1 + 4/8 = 1.5 tag units.
    const double extent = 1 + 2 * m.quietCells / dd;
    prepare(m.world_from_marker, m.halfSize, extent, extent, true, static_cast<int>(i));
  }
  for (std::size_t i = 0; i < scene.walls.size(); ++i) {
    const Wall& w = scene.walls[i];
    // Walls use scale 1 and indices -1, -2, ..., so one int tells the two kinds apart; markers are
    // prepared first and come first in the list.
    prepare(w.world_from_wall, 1.0, w.halfWidth, w.halfHeight, false, -1 - static_cast<int>(i));
  }

  // At least one sample per pixel side, even when supersample is zero or negative.
  const int S = std::max(1, o.supersample);
  cv::Mat1f grey(cam.height, cam.width);
  std::vector<const PreparedSurface*> active;
  active.reserve(surfaces.size());
  for (int py = 0; py < cam.height; ++py) {
    float* row = grey.ptr<float>(py);
    for (int px = 0; px < cam.width; ++px) {
      active.clear();
      // Only surfaces whose bounding box holds this pixel are tested for its samples.
      for (const auto& s : surfaces) {
        if (s.bbox.contains(cv::Point(px, py))) active.push_back(&s);
      }
      double sum = 0;
      for (int sy = 0; sy < S; ++sy) {
        for (int sx = 0; sx < S; ++sx) {
          // Samples sit at the cell centres of an S×S grid over the pixel's square; for S 3 the
          // offsets are -1/3, 0 and +1/3.
          const double u = px - 0.5 + (sx + 0.5) / S;
          const double v = py - 0.5 + (sy + 0.5) / S;
          double shade = scene.background;
          if (!active.empty()) {
            const cv::Vec3d r = cam.ray(u, v);
            double nearest = std::numeric_limits<double>::infinity();
            for (const PreparedSurface* s : active) {
              // The ray in surface coordinates; the hit is c + depth·d at z = 0.
              const cv::Vec3d d = s->M * r;
              // A ray parallel to the plane never meets it.
              if (d[2] == 0) continue;
              const double depth = -s->c[2] / d[2];
              // Skips hits behind the camera, NaN depths and hits no nearer than the best so far,
              // so the closest surface wins and a tie goes to the one listed first.
              if (!(depth > 0) || depth >= nearest) continue;
              const double X = (s->c[0] + depth * d[0]) / s->scale;
              const double Y = (s->c[1] + depth * d[1]) / s->scale;
              if (std::abs(X) > s->extentX || std::abs(Y) > s->extentY) continue;
              nearest = depth;
              shade = s->index >= 0 ? markerShade(scene.markers[s->index], X, Y, o)
                                    : wallShade(scene.walls[-1 - s->index], X, Y);
            }
          }
          sum += shade;
        }
      }
      // Averages the S·S samples and scales 0..1 to 0..255 in float, before blur and noise.
      row[px] = static_cast<float>(sum / (S * S) * 255.0);
    }
  }
  if (o.blurSigma > 0) {
    // The kernel side is 2·ceil(3σ)+1, and at least 3. Example: σ 1.2 gives ceil(3.6) = 4, so a
    // 9×9 kernel.
    const int k = std::max(3, static_cast<int>(std::ceil(o.blurSigma * 3)) * 2 + 1);
    cv::GaussianBlur(grey, grey, cv::Size(k, k), o.blurSigma);
  }
  if (o.noiseSigma > 0) {
    cv::Mat1f noise(grey.size());
    // Seeded from the options, so equal options give bit-identical images.
    cv::RNG rng(o.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, o.noiseSigma);
    grey += noise;
  }
  cv::Mat1b grey8;
  grey.convertTo(grey8, CV_8U);  // rounds and saturates
  cv::Mat bgr;
  // The grey value is copied into three channels for the 8-bit BGR result.
  cv::cvtColor(grey8, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

namespace {

// Rotation vector, then translation, separated by spaces; readPose reads them in the same order.
void writePose(std::ostream& out, const Pose& p) {
  out << p.w[0] << ' ' << p.w[1] << ' ' << p.w[2] << ' ' << p.t[0] << ' ' << p.t[1] << ' '
      << p.t[2];
}

bool readPose(std::istream& in, Pose* p) {
  // True only when all six numbers parsed.
  return static_cast<bool>(in >> p->w[0] >> p->w[1] >> p->w[2] >> p->t[0] >> p->t[1] >> p->t[2]);
}

}  // namespace

// Builds the text in a local stream with the classic locale and 17 significant digits, so numbers
// use '.' and read back as the same doubles; the text is then written out in one piece.
void writeScene(std::ostream& out, const Scene& scene) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << std::setprecision(17);
  const Camera& c = scene.camera;
  os << "# korvid-synth scene; poses are rotation vector then translation, local -> world\n";
  os << "camera " << c.fx << ' ' << c.fy << ' ' << c.cx << ' ' << c.cy << ' ' << c.k1 << ' ' << c.k2
     << ' ' << c.width << ' ' << c.height;
  // The eight-field line stays the form for a radial-only camera; p1, p2 and k3 are appended only
  // when one of them is non-zero.
  if (c.p1 != 0 || c.p2 != 0 || c.k3 != 0) os << ' ' << c.p1 << ' ' << c.p2 << ' ' << c.k3;
  os << '\n';
  for (const Marker& m : scene.markers) {
    // borderWidth and quietCells are not written, so a scene that is read back gets their
    // defaults.
    os << "marker " << m.name << ' ' << m.gridSize << ' ' << m.code << ' ' << m.halfSize << ' ';
    writePose(os, m.world_from_marker);
    os << '\n';
  }
  for (const Wall& w : scene.walls) {
    os << "wall " << w.halfWidth << ' ' << w.halfHeight << ' ' << w.grey << ' ' << w.textureScale
       << ' ';
    writePose(os, w.world_from_wall);
    os << '\n';
  }
  for (const auto& [name, pose] : scene.views) {
    os << "view " << name << ' ';
    writePose(os, pose);
    os << '\n';
  }
  out << os.str();
}

bool readScene(std::istream& in, Scene* scene, std::string* error) {
  *scene = Scene();
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // Drops a trailing carriage return, so files with CRLF line endings read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream is(line);
    is.imbue(std::locale::classic());
    std::string kind;
    // Blank lines have no first word, and a first word starting with '#' marks a comment. An
    // unknown kind leaves ok false and fails below.
    if (!(is >> kind) || kind[0] == '#') continue;
    bool ok = false;
    if (kind == "camera") {
      Camera& c = scene->camera;
      ok = static_cast<bool>(is >> c.fx >> c.fy >> c.cx >> c.cy >> c.k1 >> c.k2 >> c.width >>
                             c.height) &&
           c.width > 0 && c.height > 0 && c.width <= 20000 && c.height <= 20000;
      // The product is taken in double so the int sizes cannot overflow. 8192×8192 equals the
      // limit and passes.
      if (ok && static_cast<double>(c.width) * c.height > kMaxRenderPixels) {
        *error = "line " + std::to_string(lineNo) + ": the camera's image of " +
                 std::to_string(c.width) + "x" + std::to_string(c.height) +
                 " pixels is larger than " + std::to_string(kMaxRenderPixels) +
                 " pixels, the most that is rendered";
        return false;
      }
      if (ok && !(c.fx > 0 && c.fy > 0)) {
        *error = "line " + std::to_string(lineNo) + ": the camera's focal lengths must be above 0";
        return false;
      }
      // The three terms of real lenses are optional; given, all three.
      if (ok && is >> c.p1) ok = static_cast<bool>(is >> c.p2 >> c.k3);
    } else if (kind == "marker") {
      Marker m;
      // The code is read as a full 64-bit number. Grid sizes 2..8 and a positive halfSize are
      // accepted.
      ok = static_cast<bool>(is >> m.name >> m.gridSize >> m.code >> m.halfSize) &&
           readPose(is, &m.world_from_marker) && m.gridSize >= 2 && m.gridSize <= 8 &&
           m.halfSize > 0;
      if (ok) scene->markers.push_back(m);
    } else if (kind == "wall") {
      Wall w;
      ok = static_cast<bool>(is >> w.halfWidth >> w.halfHeight >> w.grey >> w.textureScale) &&
           readPose(is, &w.world_from_wall);
      if (ok) scene->walls.push_back(w);
    } else if (kind == "view") {
      std::pair<std::string, Pose> v;
      ok = static_cast<bool>(is >> v.first) && readPose(is, &v.second);
      // The name is the image's file name in the output folder: a path
      // ("../../x") would write outside it, a hidden name would not be
      // listed by a photo source.
      const bool plain =
          v.first.front() != '.' && std::none_of(v.first.begin(), v.first.end(), [](char c) {
            return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
          });
      if (ok && !plain) {
        *error = "line " + std::to_string(lineNo) + ": the view name \"" +
                 klog::printable(v.first) +
                 "\" is no plain file name (no '/' or '\\', no leading '.'): it names the view's "
                 "image in the output folder";
        return false;
      }
      if (ok) scene->views.push_back(v);
    }
    // Any unreadable line, including one of unknown kind, is quoted whole in the error.
    if (!ok) {
      *error = "line " + std::to_string(lineNo) + ": cannot read \"" + line + "\"";
      return false;
    }
  }
  return true;
}

// Builds four walls, each 4 by 3 units and centred 2 units from the origin facing it. Markers take
// codes in id order until the codes run out, so with fewer than 4·markersPerWall codes the later
// walls carry fewer markers or none.
Scene makeRoom(const std::string& familyName,
               const std::vector<std::uint64_t>& codes,
               int gridSize,
               int markersPerWall,
               int viewCount,
               double halfSize,
               const Camera& camera) {
  Scene scene;
  scene.camera = camera;
  const double R = 2.0;  // half the room's width
  const cv::Vec3d down(0, 1, 0);
  // Inward normals of the four walls, in the order the camera turns past them.
  const cv::Vec3d inward[4] = {{0, 0, -1}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 0}};
  const double greys[4] = {0.55, 0.62, 0.5, 0.58};
  int id = 0;
  for (int wall = 0; wall < 4; ++wall) {
    const cv::Vec3d z = inward[wall];
    // Wall +X is down × inward normal, with +Y down and +Z inward; markers reuse this rotation, so
    // their printed +Z face looks into the room.
    const cv::Vec3d x = down.cross(z);
    const cv::Matx33d Rw(x[0], down[0], z[0], x[1], down[1], z[1], x[2], down[2], z[2]);
    // The centre lies R behind the inward normal: wall 0 is at (0, 0, 2), facing -Z.
    const cv::Vec3d centre = -R * z;
    Wall w;
    w.world_from_wall = Pose::fromMatrix(Rw, centre);
    w.halfWidth = R;
    w.halfHeight = 1.5;
    w.grey = greys[wall];
    w.textureScale = 0.9;
    scene.walls.push_back(w);
    for (int k = 0; k < markersPerWall && id < static_cast<int>(codes.size()); ++k, ++id) {
      Marker m;
      m.name = familyName + "." + std::to_string(id);
      m.gridSize = gridSize;
      m.code = codes[id];
      m.halfSize = halfSize;
      // Markers spread over 1.7·R = 3.4 of the wall's 4 units at equal spacing; with 3 per wall
      // they sit at -1.133, 0 and +1.133.
      const double along = R * 1.7 * ((k + 0.5) / markersPerWall - 0.5);
      // Alternate markers sit 0.12 above and below the wall's centre line.
      const double height = (k % 2 == 0 ? -0.12 : 0.12);
      // Slightly off the wall so the wall never shows through the paper.
      const cv::Vec3d at = centre + along * x + height * down + 1e-3 * z;
      m.world_from_marker = Pose::fromMatrix(Rw, at);
      scene.markers.push_back(m);
    }
  }
  for (int v = 0; v < viewCount; ++v) {
    // View v turns by 2πv/viewCount. The eye runs a circle of radius 0.3 about (0, 0, -0.2) with a
    // small vertical wobble and looks along (sin turn, small, cos turn). With viewCount 0 this
    // loop does not run.
    const double turn = 2 * M_PI * v / viewCount;
    const cv::Vec3d eye(0.3 * std::sin(turn + 1.0), 0.05 * std::sin(3 * turn),
                        0.3 * std::cos(turn + 1.0) - 0.2);
    const cv::Vec3d target =
        eye + cv::Vec3d(std::sin(turn), 0.06 * std::cos(2 * turn), std::cos(turn));
    scene.views.emplace_back("v" + std::to_string(v), Pose::lookAt(eye, target, down));
  }
  return scene;
}

std::vector<int> shuffledOrder(int count, std::uint64_t seed) {
  // A negative count gives an empty vector.
  std::vector<int> order(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) order[i] = i;
  // Fisher-Yates with the engine's raw output: std::shuffle and the standard
  // distributions may draw differently from one library to the next.
  std::mt19937_64 engine(seed);
  for (int i = count - 1; i > 0; --i) {
    // j lies in 0..i, taken from the raw 64-bit output modulo i+1; mt19937_64's output sequence is
    // fixed by the standard.
    const auto j = static_cast<int>(engine() % static_cast<std::uint64_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

}  // namespace synth
