#include "graph/joint_start.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/adjustment.h"
#include "graph/planar_pose.h"

namespace cmg {

namespace {

using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

// One term of a hypothesis' score never costs more than this (in squared
// sigmas): a single wrong or misread detection must not outvote the rest.
constexpr double kCap = 25;
// Two hypotheses this far apart (radians) lie in different basins: a
// mirrored marker is turned by about twice its angle off the line of sight,
// while hypotheses of one basin scatter by the noise.
constexpr double kOtherBasin = 30 * M_PI / 180;
// A marker's rotation is never known better than this (radians): the
// corners' model (a flat, square, exactly sized print) is not exact either.
constexpr double kRotationFloor = 0.02;
// Consecutive frames of a recording: how far the camera may turn and move
// (in units of the median distance to the markers) from one to the next,
// as one sigma. Loose, for hand-held walks at a few frames a second; a
// mirrored placement moves a view by far more.
constexpr double kSequenceTurn = 0.35;
constexpr double kSequenceStep = 0.3;
// How many of a node's placed neighbours propose hypotheses and score them;
// evenly spread over its sightings when it has more.
constexpr std::size_t kMaxProposers = 16;
constexpr std::size_t kMaxScorers = 64;
// A marker joins a cluster, and two clusters join, only when the relations
// prefer one basin by at least this (squared sigmas).
constexpr double kClear = 8;
// ... and only when its best pose fits them within this (squared sigmas a
// link; a link's six terms make about six on average).
constexpr double kClearFit = 12;
// The position of a marker relative to another through one view is known
// to this share of their distances from it.
constexpr double kLinkPositionShare = 0.05;
// Between clusters two markers agree on a view within this angle and this
// share of their distances from it.
// Iterations of the adjustment of a cluster's markers.
constexpr int kRelaxIterations = 50;
constexpr double kCoarseTurn = 30 * M_PI / 180;
constexpr double kCoarseShare = 0.3;
// Up to this many weak ties between clusters are decided by trying every
// choice; more are improved one at a time, at most kImproveRounds times.
constexpr std::size_t kExhaustiveTies = 12;
constexpr int kImproveRounds = 6;
// The choices of the weak ties whose disagreement is within this of the
// least (at most kAlternatives of them) are each adjusted, and the map that
// explains the corners best wins: where the ties alone cannot tell, the
// whole map can.
constexpr std::size_t kAlternatives = 6;
constexpr double kAlternativeMargin = 2 * kCap;
// The adjustment that weighs alternatives: as the growth's (Huber's loss at
// this many pixels), a bounded number of iterations.
constexpr double kTrialHuber = 10;
constexpr int kTrialIterations = 30;
constexpr double kTrialTolerance = 1e-6;
// The corner noise is never taken as less than this (pixels): noise-free
// observations would make every difference decisive.
constexpr double kNoiseFloorPx = 0.05;
// The median of a chi-square of two degrees of freedom: the four corners'
// eight coordinates less the pose's six.
constexpr double kChi2Median2 = 1.386;

Eigen::Vector3d rotationLog(const Eigen::Matrix3d& R) {
  const Eigen::AngleAxisd aa(R);
  return aa.angle() * aa.axis();
}

struct Candidate {
  Eigen::Matrix4d cameraFromMarker = Eigen::Matrix4d::Identity();
  // r = sqrtInformation * log(R_predicted R_candidate^T) has |r|^2 the
  // squared Mahalanobis distance of the rotation the neighbours predict.
  Eigen::Matrix3d sqrtInformation = Eigen::Matrix3d::Identity();
  // The same as a covariance (radians squared, camera frame).
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Identity();
  // How much worse than the better candidate it explains the corners, in
  // squared sigmas (capped).
  double excess = 0;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

struct EdgeCandidates {
  Candidate c[2];
  int count = 0;  // 0 when the corners give no pose
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The information of a marker's rotation (left perturbation in the camera
// frame) that its four corners carry at camera_from_marker, the translation
// eliminated, for corner noise sigma: the Schur complement of the Gauss-
// Newton matrix, by central differences of the projection.
Eigen::Matrix3d rotationSqrtInformation(const CameraModel& camera,
                                        double s,
                                        const Eigen::Matrix4d& cameraFromMarker,
                                        double sigma,
                                        Eigen::Matrix3d& rotationCovariance) {
  const Eigen::Matrix<double, 3, 4> model = markerCorners(s);
  const Eigen::Matrix3d R = cameraFromMarker.topLeftCorner<3, 3>();
  const Eigen::Vector3d t = cameraFromMarker.topRightCorner<3, 1>();
  const auto project = [&](const Eigen::Matrix<double, 6, 1>& d) {
    const double angle = d.head<3>().norm();
    const Eigen::Matrix3d turn =
        angle > 0 ? Eigen::AngleAxisd(angle, d.head<3>() / angle).toRotationMatrix()
                  : Eigen::Matrix3d::Identity();
    Eigen::Matrix<double, 8, 1> out;
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector3d X = turn * R * model.col(i) + t + d.tail<3>();
      out.segment<2>(2 * i) = projectPoint(camera, X);
    }
    return out;
  };
  const double depth = std::max(t.norm(), 1e-9);
  Eigen::Matrix<double, 8, 6> J;
  for (int j = 0; j < 6; ++j) {
    const double h = j < 3 ? 1e-6 : 1e-6 * depth;
    Eigen::Matrix<double, 6, 1> d = Eigen::Matrix<double, 6, 1>::Zero();
    d[j] = h;
    const Eigen::Matrix<double, 8, 1> plus = project(d);
    d[j] = -h;
    J.col(j) = (plus - project(d)) / (2 * h);
  }
  const Eigen::Matrix<double, 6, 6> H = J.transpose() * J / (sigma * sigma);
  const Eigen::Matrix3d Htt = H.bottomRightCorner<3, 3>() + 1e-12 * Eigen::Matrix3d::Identity();
  Eigen::Matrix3d S = H.topLeftCorner<3, 3>() -
                      H.topRightCorner<3, 3>() * Htt.ldlt().solve(H.bottomLeftCorner<3, 3>());
  S = 0.5 * (S + S.transpose()) + 1e-9 * Eigen::Matrix3d::Identity();
  Eigen::Matrix3d covariance = S.inverse();
  if (!covariance.allFinite()) covariance = Eigen::Matrix3d::Identity();
  covariance += kRotationFloor * kRotationFloor * Eigen::Matrix3d::Identity();
  rotationCovariance = covariance;
  const Eigen::LLT<Eigen::Matrix3d> llt(covariance.inverse());
  if (llt.info() != Eigen::Success) return Eigen::Matrix3d::Identity() / kRotationFloor;
  return llt.matrixU();
}

// Squared sigmas of a candidate against the rotation camera_from_marker that
// the neighbours predict, with its excess; capped.
double candidateCost(const Candidate& c, const Eigen::Matrix3d& predicted) {
  const Eigen::Vector3d r =
      c.sqrtInformation *
      rotationLog(predicted * c.cameraFromMarker.topLeftCorner<3, 3>().transpose());
  return std::min(kCap, r.squaredNorm() + c.excess);
}

double edgeCost(const EdgeCandidates& e, const Eigen::Matrix3d& predicted) {
  double best = kCap;
  for (int k = 0; k < e.count; ++k) best = std::min(best, candidateCost(e.c[k], predicted));
  return best;
}

double rotationAngle(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d d = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return std::acos(std::clamp((d.trace() - 1) / 2, -1.0, 1.0));
}

// Up to `limit` entries, evenly spread.
template <class T>
std::vector<T> spreadOf(const std::vector<T>& items, std::size_t limit) {
  if (items.size() <= limit) return items;
  std::vector<T> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) out.push_back(items[i * items.size() / limit]);
  return out;
}

// The rotation nearest (in the chordal sense) to a weighted sum of rotations,
// with a position.
Eigen::Matrix4d chordalMean(const Eigen::Matrix3d& rotationSum, const Eigen::Vector3d& position) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotationSum,
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) flip(2, 2) = -1;
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = svd.matrixU() * flip * svd.matrixV().transpose();
  out.topRightCorner<3, 1>() = position;
  return out;
}

// Two markers' poses against the relative pose that one view (its chosen
// pair of candidates) measures between them: six residuals, the rotation of
//   measured^-1 * world_from_a^-1 * world_from_b
// as a rotation vector (twice the vector part of its unit quaternion, sign
// chosen positive) over rotationSigma, and the difference of the predicted
// and measured positions of b in a's frame over translationSigma.
struct MarkerPairError {
  MarkerPairError(const Eigen::Matrix4d& bInA, double rotationSigma, double translationSigma)
      : rotationWeight(1 / rotationSigma), translationWeight(1 / translationSigma) {
    const Pose6 p = matrixToPose(bInA);
    double q[4];
    ceres::AngleAxisToQuaternion(p.data(), q);
    measuredInverse[0] = q[0];
    for (int i = 1; i < 4; ++i) measuredInverse[i] = -q[i];
    for (int i = 0; i < 3; ++i) measuredTranslation[i] = p[3 + i];
  }

  template <typename T>
  bool operator()(const T* a, const T* b, T* residuals) const {
    T qa[4], qb[4];
    ceres::AngleAxisToQuaternion(a, qa);
    ceres::AngleAxisToQuaternion(b, qb);
    const T qaInverse[4] = {qa[0], -qa[1], -qa[2], -qa[3]};
    T q[4];
    ceres::QuaternionProduct(qaInverse, qb, q);
    const T d[3] = {b[3] - a[3], b[4] - a[4], b[5] - a[5]};
    T t[3];
    ceres::QuaternionRotatePoint(qaInverse, d, t);
    const T qm[4] = {T(measuredInverse[0]), T(measuredInverse[1]), T(measuredInverse[2]),
                     T(measuredInverse[3])};
    T e[4];
    ceres::QuaternionProduct(qm, q, e);
    const T sign = e[0] < T(0) ? T(-1) : T(1);
    for (int i = 0; i < 3; ++i) residuals[i] = T(2 * rotationWeight) * sign * e[1 + i];
    for (int i = 0; i < 3; ++i) {
      residuals[3 + i] = T(translationWeight) * (t[i] - T(measuredTranslation[i]));
    }
    return true;
  }

  double measuredInverse[4];
  double measuredTranslation[3];
  double rotationWeight;
  double translationWeight;
};

// The markers' poses from the relations between pairs of markers: two
// markers seen by one view (or, in a recording, by consecutive views) are
// tied by the combinations of their candidates, and the view itself drops
// out. Markers are gathered best-first into clusters whose every placement
// the relations decide clearly; clusters are joined where the relations
// across them agree clearly; what is left, a few clusters tied by relations
// that do not decide alone, is decided as a whole: every choice of the weak
// ties is tried (or, with many, improved one tie at a time), and the one
// that the relations across all clusters agree with best wins. A basin
// turned the wrong way shows only where the map meets itself again: a loop,
// the way back, the next marker.
class MarkerClusters {
 public:
  using EdgeList = std::vector<EdgeCandidates, Eigen::aligned_allocator<EdgeCandidates>>;
  MarkerClusters(const CMGraph& graph,
                 const EdgeList& cand,
                 const std::vector<int>& piece,
                 bool sequence,
                 double sequenceStep)
      : g_(graph), cand_(cand), piece_(piece), sequence_(sequence), sequenceStep_(sequenceStep) {}

  // Fills the world poses of the markers it can place (placed[m] = 1): one
  // set for every choice of the weak ties that the relations across the
  // clusters cannot tell from the best one, best first (at most
  // kAlternatives).
  void run(std::vector<Matrix4dList>& alternatives, std::vector<char>& placed);

 private:
  struct Link {
    int edgeB;  // the sighting of the marker whose links these are
    int edgeA;  // a sighting of another marker, by the same view or the next
    bool sequence;
  };
  struct Decision {
    Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d other = Eigen::Matrix4d::Identity();
    double bestScore = 0, otherScore = 0;
    bool hasOther = false;
    double confidence(double terms) const {
      return hasOther ? otherScore - bestScore : kCap * terms;
    }
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  // What a decision is about: marker B's pose itself (within a cluster), or
  // the pose of B's cluster frame in A's (between clusters).
  using PoseOf = std::function<Eigen::Matrix4d(const Link&)>;
  using Subject = std::function<Eigen::Matrix4d(const Eigen::Matrix4d& poseB, const Link&)>;

  int markerOf(int edgeId) const { return g_.edges[edgeId].marker; }
  Eigen::Matrix4d viewFrom(const Eigen::Matrix4d& marker, int edgeId, int k) const {
    return marker * cand_[edgeId].c[k].cameraFromMarker.inverse();
  }
  // Squared sigmas (capped) by which marker B at poseB and marker A at
  // poseA disagree on the view (or the neighbouring views) of a link, with
  // the best pair of candidates; `chosen` receives that pair.
  // `coarse` asks only whether the views agree within kCoarseTurn and
  // kCoarseShare of their distances, and costs the corner excess if they
  // do: between clusters, whose insides have drifted apart a little, only
  // a basin turned the wrong way should count.
  double linkCost(const Link& link,
                  const Eigen::Matrix4d& poseB,
                  const Eigen::Matrix4d& poseA,
                  int* chosen = nullptr,
                  bool coarse = false) const;
  // The subject's best pose that `links` propose, its score and the best
  // one of the other basin. poseA gives A's pose, subjectOf turns a pose of
  // B into the subject, poseB the subject back into B's pose for a link.
  bool decide(const std::vector<Link>& links,
              const PoseOf& poseA,
              const Subject& subjectOf,
              const Subject& poseB,
              Decision& d,
              bool coarse = false) const;
  double scoreOf(const std::vector<Link>& links,
                 const PoseOf& poseA,
                 const Subject& poseB,
                 const Eigen::Matrix4d& subject,
                 bool coarse) const;
  // Marker B's pose that the agreeing links average to, near `hypothesis`.
  Eigen::Matrix4d averaged(const std::vector<Link>& links, const Eigen::Matrix4d& hypothesis) const;
  void buildLinks();
  std::vector<Link> linksInto(int marker, int cluster) const;
  void growCluster(int seed, int cluster, const Eigen::Matrix4d& seedPose);
  // Adjusts the markers of a cluster (`held` stays) to the relative poses
  // of their agreeing links, so that its far end has not drifted by the
  // error of every link on the way when it is tied to another cluster.
  void relaxCluster(int cluster, int held);

  const CMGraph& g_;
  const EdgeList& cand_;
  const std::vector<int>& piece_;
  bool sequence_;
  double sequenceStep_;
  std::vector<std::vector<Link>> links_;  // per marker
  std::vector<int> cluster_;              // per marker, -1 none yet
  Matrix4dList pose_;                     // per marker, in its cluster's frame
};

template <class T>
std::vector<T> spreadLinks(const std::vector<T>& links, std::size_t limit) {
  return spreadOf(links, limit);
}

double MarkerClusters::linkCost(const Link& link,
                                const Eigen::Matrix4d& poseB,
                                const Eigen::Matrix4d& poseA,
                                int* chosen,
                                bool coarse) const {
  const EdgeCandidates& b = cand_[link.edgeB];
  const EdgeCandidates& a = cand_[link.edgeA];
  const double depthB = b.c[0].cameraFromMarker.topRightCorner<3, 1>().norm();
  const double depthA = a.c[0].cameraFromMarker.topRightCorner<3, 1>().norm();
  // Far markers give their distance to a few percent only.
  const double positionSigma = kLinkPositionShare * (depthA + depthB) + 1e-9;
  double best = kCap;
  for (int i = 0; i < a.count; ++i) {
    const Eigen::Matrix4d viewA = viewFrom(poseA, link.edgeA, i);
    for (int j = 0; j < b.count; ++j) {
      const double excess = a.c[i].excess + b.c[j].excess;
      if (excess >= best) continue;
      const Eigen::Matrix4d viewB = viewFrom(poseB, link.edgeB, j);
      const double step = (viewA.topRightCorner<3, 1>() - viewB.topRightCorner<3, 1>()).norm();
      double cost;
      if (coarse) {
        const double reach = link.sequence ? 10 * sequenceStep_ : kCoarseShare * (depthA + depthB);
        cost = rotationAngle(viewA, viewB) < kCoarseTurn && step < reach ? 0 : kCap;
      } else if (link.sequence) {
        const double turn = rotationAngle(viewA, viewB) / kSequenceTurn;
        const double move = step / sequenceStep_;
        cost = turn * turn + move * move;
      } else {
        // Both implied view rotations err on the camera side.
        const Eigen::Vector3d d =
            rotationLog(viewA.topLeftCorner<3, 3>().transpose() * viewB.topLeftCorner<3, 3>());
        const Eigen::Matrix3d covariance = a.c[i].covariance + b.c[j].covariance;
        const double move = step / positionSigma;
        cost = d.dot(covariance.ldlt().solve(d)) + move * move;
      }
      if (cost + excess < best) {
        best = cost + excess;
        if (chosen) *chosen = 2 * i + j;
      }
    }
  }
  return std::min(best, kCap);
}

double MarkerClusters::scoreOf(const std::vector<Link>& links,
                               const PoseOf& poseA,
                               const Subject& poseB,
                               const Eigen::Matrix4d& subject,
                               bool coarse) const {
  double total = 0;
  for (const Link& link : links) {
    total += linkCost(link, poseB(subject, link), poseA(link), nullptr, coarse);
  }
  return total;
}

bool MarkerClusters::decide(const std::vector<Link>& links,
                            const PoseOf& poseA,
                            const Subject& subjectOf,
                            const Subject& poseB,
                            Decision& d,
                            bool coarse) const {
  if (links.empty()) return false;
  const std::vector<Link> proposers = spreadLinks(links, kMaxProposers);
  const std::vector<Link> scorers = spreadLinks(links, kMaxScorers);
  Matrix4dList hypotheses;
  std::vector<double> scores;
  for (const Link& link : proposers) {
    const Eigen::Matrix4d A = poseA(link);
    for (int i = 0; i < cand_[link.edgeA].count; ++i) {
      // With a sequence link the next view stands where this one does.
      const Eigen::Matrix4d view = viewFrom(A, link.edgeA, i);
      for (int j = 0; j < cand_[link.edgeB].count; ++j) {
        const Eigen::Matrix4d subject =
            subjectOf(view * cand_[link.edgeB].c[j].cameraFromMarker, link);
        hypotheses.push_back(subject);
        scores.push_back(scoreOf(scorers, poseA, poseB, subject, coarse));
      }
    }
  }
  if (hypotheses.empty()) return false;
  std::size_t b = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] < scores[b]) b = i;
  }
  d.best = hypotheses[b];
  d.bestScore = scores[b];
  d.hasOther = false;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (rotationAngle(hypotheses[i], hypotheses[b]) > kOtherBasin &&
        (!d.hasOther || scores[i] < d.otherScore)) {
      d.hasOther = true;
      d.other = hypotheses[i];
      d.otherScore = scores[i];
    }
  }
  return true;
}

Eigen::Matrix4d MarkerClusters::averaged(const std::vector<Link>& links,
                                         const Eigen::Matrix4d& hypothesis) const {
  Eigen::Matrix3d rotationSum = Eigen::Matrix3d::Zero();
  Eigen::Vector3d positionSum = Eigen::Vector3d::Zero();
  double positionWeight = 0;
  for (const Link& link : links) {
    const Eigen::Matrix4d& A = pose_[markerOf(link.edgeA)];
    int chosen = -1;
    if (!(linkCost(link, hypothesis, A, &chosen) < kCap) || chosen < 0) continue;
    const int i = chosen / 2, j = chosen % 2;
    const Candidate& ca = cand_[link.edgeA].c[i];
    const Candidate& cb = cand_[link.edgeB].c[j];
    const Eigen::Matrix4d implied = viewFrom(A, link.edgeA, i) * cb.cameraFromMarker;
    const double rotationWeight = 1 / (ca.covariance + cb.covariance).trace();
    rotationSum += rotationWeight * implied.topLeftCorner<3, 3>();
    const double reach = ca.cameraFromMarker.topRightCorner<3, 1>().norm() +
                         cb.cameraFromMarker.topRightCorner<3, 1>().norm();
    const double w = (link.sequence ? 0.1 : 1.0) / std::max(reach * reach, 1e-12);
    positionSum += w * implied.topRightCorner<3, 1>();
    positionWeight += w;
  }
  if (!(positionWeight > 0)) return hypothesis;
  const Eigen::Matrix4d out = chordalMean(rotationSum, positionSum / positionWeight);
  return out.allFinite() ? out : hypothesis;
}

void MarkerClusters::buildLinks() {
  links_.assign(g_.markers.size(), {});
  const auto join = [&](const std::vector<int>& edgesB, const std::vector<int>& edgesA, bool seq) {
    for (const int eb : edgesB) {
      if (cand_[eb].count == 0) continue;
      for (const int ea : edgesA) {
        if (ea == eb || cand_[ea].count == 0 || markerOf(ea) == markerOf(eb)) continue;
        links_[markerOf(eb)].push_back({eb, ea, seq});
      }
    }
  };
  for (std::size_t v = 0; v < g_.views.size(); ++v) {
    join(g_.views[v].edgeIds, g_.views[v].edgeIds, false);
    if (sequence_ && v + 1 < g_.views.size() && piece_[v] == piece_[v + 1]) {
      join(g_.views[v].edgeIds, g_.views[v + 1].edgeIds, true);
      join(g_.views[v + 1].edgeIds, g_.views[v].edgeIds, true);
    }
  }
}

std::vector<MarkerClusters::Link> MarkerClusters::linksInto(int marker, int cluster) const {
  std::vector<Link> out;
  for (const Link& link : links_[marker]) {
    if (cluster_[markerOf(link.edgeA)] == cluster) out.push_back(link);
  }
  return out;
}

void MarkerClusters::relaxCluster(int cluster, int held) {
  std::vector<int> members;
  for (std::size_t m = 0; m < cluster_.size(); ++m) {
    if (cluster_[m] == cluster) members.push_back(static_cast<int>(m));
  }
  if (members.size() < 3) return;
  std::vector<Pose6, Eigen::aligned_allocator<Pose6>> params(g_.markers.size());
  for (const int m : members) params[m] = matrixToPose(pose_[m]);
  ceres::Problem::Options problemOptions;
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problemOptions);
  ceres::CauchyLoss loss(1.0);
  for (const int b : members) {
    for (const Link& link : links_[b]) {
      const int a = markerOf(link.edgeA);
      if (link.sequence || cluster_[a] != cluster || a > b) continue;
      int chosen = -1;
      if (!(linkCost(link, pose_[b], pose_[a], &chosen) < kCap) || chosen < 0) continue;
      const Candidate& ca = cand_[link.edgeA].c[chosen / 2];
      const Candidate& cb = cand_[link.edgeB].c[chosen % 2];
      const Eigen::Matrix4d bInA = ca.cameraFromMarker.inverse() * cb.cameraFromMarker;
      const double rotationSigma = std::sqrt((ca.covariance + cb.covariance).trace() / 3);
      const double translationSigma =
          kLinkPositionShare * (ca.cameraFromMarker.topRightCorner<3, 1>().norm() +
                                cb.cameraFromMarker.topRightCorner<3, 1>().norm()) +
          1e-9;
      problem.AddResidualBlock(new ceres::AutoDiffCostFunction<MarkerPairError, 6, 6, 6>(
                                   new MarkerPairError(bInA, rotationSigma, translationSigma)),
                               &loss, params[a].data(), params[b].data());
    }
  }
  if (!problem.HasParameterBlock(params[held].data())) return;
  problem.SetParameterBlockConstant(params[held].data());
  ceres::Solver::Options options;
  options.max_num_iterations = kRelaxIterations;
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  std::string why;
  if (!options.IsValid(&why)) options.linear_solver_type = ceres::DENSE_QR;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  if (summary.termination_type == ceres::FAILURE) return;
  for (const int m : members) {
    if (params[m].allFinite()) pose_[m] = poseToMatrix(params[m]);
  }
}

void MarkerClusters::growCluster(int seed, int cluster, const Eigen::Matrix4d& seedPose) {
  struct Entry {
    double confidence;
    int marker;
    int stamp;
    bool operator<(const Entry& o) const {
      return confidence < o.confidence || (confidence == o.confidence && marker > o.marker);
    }
  };
  std::priority_queue<Entry> heap;
  std::vector<int> stamp(g_.markers.size(), 0);
  const PoseOf poseA = [this](const Link& link) { return pose_[markerOf(link.edgeA)]; };
  const Subject itself = [](const Eigen::Matrix4d& B, const Link&) { return B; };
  const auto evaluate = [&](int m, Decision& d) {
    const std::vector<Link> links = linksInto(m, cluster);
    if (!decide(links, poseA, itself, itself, d)) return false;
    d.best = averaged(spreadLinks(links, kMaxScorers), d.best);
    return true;
  };
  const auto push = [&](int m) {
    Decision d;
    if (cluster_[m] >= 0 || !evaluate(m, d)) return;
    const double terms = static_cast<double>(std::min(linksInto(m, cluster).size(), kMaxScorers));
    // A best pose that fits its links badly is no clear decision, however
    // much worse the other basin fits: the neighbours disagree among
    // themselves.
    const double confidence = d.bestScore <= kClearFit * terms ? d.confidence(terms) : 0.0;
    heap.push({confidence, m, ++stamp[m]});
  };
  const auto place = [&](int m, const Eigen::Matrix4d& pose) {
    cluster_[m] = cluster;
    pose_[m] = pose;
    std::vector<int> touched;
    for (const Link& link : links_[m]) touched.push_back(markerOf(link.edgeA));
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const int other : touched) push(other);
  };
  place(seed, seedPose);
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    if (cluster_[top.marker] >= 0 || top.stamp != stamp[top.marker]) continue;
    // Only clear decisions grow a cluster; the rest is decided with the
    // clusters as a whole.
    if (top.confidence < kClear) break;
    Decision d;
    if (!evaluate(top.marker, d)) continue;
    place(top.marker, d.best);
  }
  relaxCluster(cluster, seed);
}

void MarkerClusters::run(std::vector<Matrix4dList>& alternatives, std::vector<char>& placed) {
  const int M = static_cast<int>(g_.markers.size());
  buildLinks();
  cluster_.assign(M, -1);
  pose_.assign(M, Eigen::Matrix4d::Identity());
  growCluster(g_.fixedMarker, 0, poseToMatrix(g_.markers[g_.fixedMarker].pose));
  int clusters = 1;
  for (;;) {
    int seed = -1;
    for (int m = 0; m < M; ++m) {
      if (cluster_[m] < 0 && !links_[m].empty() &&
          (seed < 0 || links_[m].size() > links_[seed].size())) {
        seed = m;
      }
    }
    if (seed < 0) break;
    growCluster(seed, clusters++, Eigen::Matrix4d::Identity());
  }

  // The relations across each pair of clusters (first < second): the pose
  // of the second's frame in the first's.
  struct Tie {
    int first, second;
    std::vector<Link> links;  // from markers of `second` to markers of `first`
    Decision d;
    double confidence = 0;
    // Whether the links join the clusters clearly, also when only a basin
    // turned the wrong way counts (coarsely): then they become one.
    bool joins = false;
  };
  const auto tiesOf = [&]() {
    std::map<std::pair<int, int>, std::vector<Link>> across;
    for (int m = 0; m < M; ++m) {
      if (cluster_[m] < 0) continue;
      for (const Link& link : links_[m]) {
        const int a = cluster_[markerOf(link.edgeA)];
        if (a < 0 || a >= cluster_[m]) continue;
        across[{a, cluster_[m]}].push_back(link);
      }
    }
    std::vector<Tie> ties;
    for (auto& [pair, links] : across) {
      Tie tie;
      tie.first = pair.first;
      tie.second = pair.second;
      tie.links = spreadLinks(links, kMaxScorers);
      const PoseOf poseA = [this](const Link& link) { return pose_[markerOf(link.edgeA)]; };
      const Subject subjectOf = [this](const Eigen::Matrix4d& B, const Link& link) {
        return Eigen::Matrix4d(B * pose_[markerOf(link.edgeB)].inverse());
      };
      const Subject poseB = [this](const Eigen::Matrix4d& frame, const Link& link) {
        return Eigen::Matrix4d(frame * pose_[markerOf(link.edgeB)]);
      };
      if (!decide(tie.links, poseA, subjectOf, poseB, tie.d)) continue;
      const double terms = static_cast<double>(tie.links.size());
      tie.confidence = tie.d.bestScore <= kClearFit * terms ? tie.d.confidence(terms) : 0.0;
      Decision coarse;
      tie.joins = tie.confidence >= kClear &&
                  decide(tie.links, poseA, subjectOf, poseB, coarse, true) &&
                  coarse.confidence(terms) >= kClear &&
                  rotationAngle(coarse.best, tie.d.best) < kOtherBasin;
      ties.push_back(std::move(tie));
    }
    return ties;
  };
  const auto merge = [&](int into, int from, const Eigen::Matrix4d& fromInInto) {
    for (int m = 0; m < M; ++m) {
      if (cluster_[m] != from) continue;
      cluster_[m] = into;
      pose_[m] = fromInInto * pose_[m];
    }
  };
  // Clusters that the relations across them join clearly become one.
  std::vector<Tie> ties;
  for (bool merged = true; merged;) {
    merged = false;
    ties = tiesOf();
    std::sort(ties.begin(), ties.end(),
              [](const Tie& a, const Tie& b) { return a.confidence > b.confidence; });
    std::set<int> touched;
    for (const Tie& tie : ties) {
      if (!tie.joins) continue;
      if (touched.count(tie.first) || touched.count(tie.second)) continue;
      touched.insert(tie.first);
      touched.insert(tie.second);
      merge(tie.first, tie.second, tie.d.best);
      merged = true;
    }
    for (const int c : touched) {
      int held = -1;
      for (int m = 0; m < M && held < 0; ++m) {
        if (cluster_[m] == c) held = m;
      }
      if (c == cluster_[g_.fixedMarker]) held = g_.fixedMarker;
      if (held >= 0) relaxCluster(c, held);
    }
  }

  // The weak ties: a spanning tree of the clusters, clearest ties first,
  // whose every choice is weighed by how far it is from each tie's own
  // best and by how coarsely all ties across clusters (those that close
  // loops too) agree with it.
  const int root = cluster_[g_.fixedMarker];
  std::vector<int> order(ties.size());
  for (std::size_t t = 0; t < ties.size(); ++t) order[t] = static_cast<int>(t);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return ties[a].confidence > ties[b].confidence; });
  {
    std::map<int, int> group;
    const std::function<int(int)> find = [&](int c) {
      if (!group.count(c)) group[c] = c;
      return group[c] == c ? c : group[c] = find(group[c]);
    };
    std::vector<int> treeTies;
    for (const int t : order) {
      const int a = find(ties[t].first), b = find(ties[t].second);
      if (a == b) continue;
      group[a] = b;
      treeTies.push_back(t);
    }
    order = treeTies;
  }
  std::map<int, Eigen::Matrix4d, std::less<int>,
           Eigen::aligned_allocator<std::pair<const int, Eigen::Matrix4d>>>
      frame;
  const auto framesFor = [&](const std::vector<int>& labels) {
    frame.clear();
    frame[root] = Eigen::Matrix4d::Identity();
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const Tie& tie = ties[order[i]];
        const Eigen::Matrix4d T = labels[i] == 0 ? tie.d.best : tie.d.other;
        if (frame.count(tie.first) && !frame.count(tie.second)) {
          frame[tie.second] = frame[tie.first] * T;
          grew = true;
        } else if (frame.count(tie.second) && !frame.count(tie.first)) {
          frame[tie.first] = frame[tie.second] * T.inverse();
          grew = true;
        }
      }
    }
  };
  const auto disagreement = [&](const std::vector<int>& labels) {
    framesFor(labels);
    double total = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Tie& tie = ties[order[i]];
      if (labels[i] == 1) total += tie.d.otherScore - tie.d.bestScore;
    }
    for (const Tie& tie : ties) {
      if (!frame.count(tie.first) || !frame.count(tie.second)) continue;
      for (const Link& link : tie.links) {
        total += linkCost(link, frame[tie.second] * pose_[markerOf(link.edgeB)],
                          frame[tie.first] * pose_[markerOf(link.edgeA)], nullptr, true);
      }
    }
    return total;
  };
  std::vector<int> open;  // tree ties with a choice
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (ties[order[i]].d.hasOther) open.push_back(static_cast<int>(i));
  }
  std::vector<int> choice(order.size(), 0);
  // Every choice weighed (or the one improved step by step), the best few
  // kept.
  std::vector<std::pair<double, std::vector<int>>> weighed;
  if (open.size() <= kExhaustiveTies) {
    std::vector<int> labels(order.size(), 0);
    for (long mask = 0; mask < (1L << open.size()); ++mask) {
      for (std::size_t k = 0; k < open.size(); ++k) labels[open[k]] = (mask >> k) & 1;
      weighed.emplace_back(disagreement(labels), labels);
    }
  } else {
    double least = disagreement(choice);
    for (int round = 0; round < kImproveRounds; ++round) {
      bool better = false;
      for (const int i : open) {
        choice[i] ^= 1;
        const double d = disagreement(choice);
        if (d < least) {
          least = d;
          better = true;
        } else {
          choice[i] ^= 1;
        }
      }
      if (!better) break;
    }
    weighed.emplace_back(least, choice);
  }
  std::stable_sort(weighed.begin(), weighed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const double best = weighed.front().first;
  std::vector<std::vector<int>> kept;
  for (const auto& [d, labels] : weighed) {
    if (kept.size() >= kAlternatives || d > best + kAlternativeMargin) break;
    kept.push_back(labels);
  }
  placed.assign(M, 0);
  alternatives.clear();
  for (const std::vector<int>& labels : kept) {
    framesFor(labels);
    Matrix4dList world(M, Eigen::Matrix4d::Identity());
    for (int m = 0; m < M; ++m) {
      if (cluster_[m] < 0 || !frame.count(cluster_[m])) continue;
      world[m] = frame[cluster_[m]] * pose_[m];
      placed[m] = 1;
    }
    alternatives.push_back(std::move(world));
  }
}

class BestFirst {
 public:
  BestFirst(CMGraph& graph, const JointStartOptions& options) : g_(graph), options_(options) {}

  // The edges' candidates, the corner noise, the pieces of a recording,
  // and the markers' poses (one set per alternative). False when no edge
  // gives a pose.
  bool prepare(JointStartReport& report, std::vector<Matrix4dList>& alternatives);
  // Places the views (and the markers the relations did not reach) around
  // markerPoses and writes every placed pose into `target`, a graph of the
  // same nodes and edges.
  void placeAround(const Matrix4dList& markerPoses, JointStartReport& report, CMGraph& target);

 private:
  // Nodes: markers 0..M-1, then views M..M+V-1.
  int markerCount() const { return static_cast<int>(g_.markers.size()); }
  bool isView(int node) const { return node >= markerCount(); }
  const std::vector<int>& edgeIdsOf(int node) const {
    return isView(node) ? g_.views[node - markerCount()].edgeIds : g_.markers[node].edgeIds;
  }
  int otherEnd(int node, int edgeId) const {
    const GraphEdge& e = g_.edges[edgeId];
    return isView(node) ? e.marker : markerCount() + static_cast<int>(e.view);
  }
  // The pose of `node` that edge candidate k proposes from the placed node
  // at its other end.
  Eigen::Matrix4d proposal(int node, int edgeId, int k) const {
    const Eigen::Matrix4d& other = pose_[otherEnd(node, edgeId)];
    const Eigen::Matrix4d& C = cand_[edgeId].c[k].cameraFromMarker;
    if (isView(node)) return other * C.inverse();
    return other * C;
  }
  // Sequence neighbours of a view node (same piece of the recording).
  void sequenceNeighbours(int viewNode, int out[2], int& count) const;
  double sequenceCost(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) const {
    const double turn = rotationAngle(a, b) / kSequenceTurn;
    const double step =
        (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm() / sequenceStep_;
    return std::min(kCap, turn * turn + step * step);
  }
  double score(int node, const Eigen::Matrix4d& hypothesis, const std::vector<int>& scorers) const;
  // Evaluates an unplaced node: its best hypothesis and how clearly its
  // placed neighbours prefer it over the other basin. False when none is
  // placed.
  struct Decision {
    Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d other = Eigen::Matrix4d::Identity();  // the other basin's best
    bool hasOther = false;
    double confidence = 0;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  bool evaluate(int node, Decision& decision) const;
  // The pose in hypothesis' basin that its consistent sightings agree on:
  // the weighted chordal mean of the rotations they propose and the mean of
  // their positions, so that a chain of placements does not drift by one
  // sighting's error at every link.
  Eigen::Matrix4d averaged(int node,
                           const Eigen::Matrix4d& hypothesis,
                           const std::vector<int>& scorers) const;
  void push(int node);
  void place(int node, const Eigen::Matrix4d& pose);
  // Places greedily until nothing placeable is left.
  void growToEnd(std::vector<std::pair<int, double>>* placements);

  CMGraph& g_;
  const JointStartOptions& options_;
  std::vector<EdgeCandidates, Eigen::aligned_allocator<EdgeCandidates>> cand_;
  Matrix4dList pose_;
  std::vector<char> placed_;
  std::vector<char> markerPlaced_;  // by the relations between markers
  std::vector<int> stamp_;
  std::vector<int> piece_;  // of each view, with the sequence
  double sequenceStep_ = 1;
  struct Entry {
    double confidence;
    int node;
    int stamp;
    bool operator<(const Entry& o) const {
      return confidence < o.confidence || (confidence == o.confidence && node > o.node);
    }
  };
  std::priority_queue<Entry> heap_;
};

void BestFirst::sequenceNeighbours(int viewNode, int out[2], int& count) const {
  count = 0;
  if (!options_.sequence) return;
  const int v = viewNode - markerCount();
  for (const int w : {v - 1, v + 1}) {
    if (w < 0 || w >= static_cast<int>(g_.views.size()) || piece_[w] != piece_[v]) continue;
    out[count++] = markerCount() + w;
  }
}

double BestFirst::score(int node,
                        const Eigen::Matrix4d& hypothesis,
                        const std::vector<int>& scorers) const {
  double total = 0;
  for (const int id : scorers) {
    const int other = otherEnd(node, id);
    if (placed_[other]) {
      const Eigen::Matrix3d predicted =
          isView(node) ? Eigen::Matrix3d(hypothesis.topLeftCorner<3, 3>().transpose() *
                                         pose_[other].topLeftCorner<3, 3>())
                       : Eigen::Matrix3d(pose_[other].topLeftCorner<3, 3>().transpose() *
                                         hypothesis.topLeftCorner<3, 3>());
      total += edgeCost(cand_[id], predicted);
      continue;
    }
    // A marker's sighting from a view not yet placed whose neighbour in the
    // recording is: the view would land where the candidate puts it.
    if (isView(node)) continue;
    int neighbours[2], count = 0;
    sequenceNeighbours(other, neighbours, count);
    double best = kCap;
    bool any = false;
    for (int n = 0; n < count; ++n) {
      if (!placed_[neighbours[n]]) continue;
      any = true;
      for (int k = 0; k < cand_[id].count; ++k) {
        const Eigen::Matrix4d view = hypothesis * cand_[id].c[k].cameraFromMarker.inverse();
        best = std::min(best, sequenceCost(view, pose_[neighbours[n]]) + cand_[id].c[k].excess);
      }
    }
    if (any) total += best;
  }
  if (isView(node)) {
    int neighbours[2], count = 0;
    sequenceNeighbours(node, neighbours, count);
    for (int n = 0; n < count; ++n) {
      if (placed_[neighbours[n]]) total += sequenceCost(hypothesis, pose_[neighbours[n]]);
    }
  }
  return total;
}

std::vector<int> spread(const std::vector<int>& ids, std::size_t limit) {
  return spreadOf(ids, limit);
}

bool BestFirst::evaluate(int node, Decision& decision) const {
  std::vector<int> placedEdges, pendingEdges;
  for (const int id : edgeIdsOf(node)) {
    if (cand_[id].count == 0) continue;
    (placed_[otherEnd(node, id)] ? placedEdges : pendingEdges).push_back(id);
  }
  int neighbours[2], count = 0;
  if (isView(node)) sequenceNeighbours(node, neighbours, count);
  if (placedEdges.empty()) return false;

  // The most decisive sightings propose first.
  std::vector<int> proposers = placedEdges;
  if (proposers.size() > kMaxProposers) {
    std::vector<int> decisive = placedEdges;
    const std::size_t half = kMaxProposers / 2;
    std::partial_sort(
        decisive.begin(), decisive.begin() + half, decisive.end(), [this](int a, int b) {
          return cand_[a].c[cand_[a].count - 1].excess > cand_[b].c[cand_[b].count - 1].excess;
        });
    decisive.resize(half);
    proposers = spread(placedEdges, kMaxProposers - half);
    proposers.insert(proposers.end(), decisive.begin(), decisive.end());
  }
  std::vector<int> scorers = spread(placedEdges, kMaxScorers);
  const std::size_t placedScorers = scorers.size();
  if (!isView(node) && options_.sequence) {
    const std::vector<int> ahead = spread(pendingEdges, kMaxScorers / 2);
    scorers.insert(scorers.end(), ahead.begin(), ahead.end());
  }

  Matrix4dList hypotheses;
  std::vector<double> scores;
  for (const int id : proposers) {
    for (int k = 0; k < cand_[id].count; ++k) {
      hypotheses.push_back(proposal(node, id, k));
      scores.push_back(score(node, hypotheses.back(), scorers));
    }
  }
  std::size_t b = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (scores[i] < scores[b]) b = i;
  }
  std::size_t o = scores.size();
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (rotationAngle(hypotheses[i], hypotheses[b]) > kOtherBasin &&
        (o == scores.size() || scores[i] < scores[o])) {
      o = i;
    }
  }
  const std::vector<int> placedOnly(scorers.begin(), scorers.begin() + placedScorers);
  decision.best = averaged(node, hypotheses[b], placedOnly);
  decision.hasOther = o < scores.size();
  if (decision.hasOther) decision.other = averaged(node, hypotheses[o], placedOnly);
  // A node whose every proposal lies in one basin is as sure as its terms
  // can make it.
  const double terms = static_cast<double>(scorers.size() + static_cast<std::size_t>(count));
  decision.confidence = decision.hasOther ? scores[o] - scores[b] : kCap * terms;
  return true;
}

Eigen::Matrix4d BestFirst::averaged(int node,
                                    const Eigen::Matrix4d& hypothesis,
                                    const std::vector<int>& scorers) const {
  Eigen::Matrix3d rotationSum = Eigen::Matrix3d::Zero();
  Eigen::Vector3d positionSum = Eigen::Vector3d::Zero();
  double positionWeight = 0;
  for (const int id : scorers) {
    const int other = otherEnd(node, id);
    if (!placed_[other]) continue;
    const Eigen::Matrix3d predicted =
        isView(node) ? Eigen::Matrix3d(hypothesis.topLeftCorner<3, 3>().transpose() *
                                       pose_[other].topLeftCorner<3, 3>())
                     : Eigen::Matrix3d(pose_[other].topLeftCorner<3, 3>().transpose() *
                                       hypothesis.topLeftCorner<3, 3>());
    int k = 0;
    double best = kCap;
    for (int j = 0; j < cand_[id].count; ++j) {
      const double cost = candidateCost(cand_[id].c[j], predicted);
      if (cost < best) {
        best = cost;
        k = j;
      }
    }
    if (!(best < kCap)) continue;
    const Candidate& c = cand_[id].c[k];
    const Eigen::Matrix4d implied = proposal(node, id, k);
    const double rotationWeight = (c.sqrtInformation.transpose() * c.sqrtInformation).trace();
    rotationSum += rotationWeight * implied.topLeftCorner<3, 3>();
    const double depth = c.cameraFromMarker.topRightCorner<3, 1>().norm();
    const double w = 1 / std::max(depth * depth, 1e-12);
    positionSum += w * implied.topRightCorner<3, 1>();
    positionWeight += w;
  }
  if (!(positionWeight > 0)) return hypothesis;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotationSum,
                                              Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d R = svd.matrixU() * svd.matrixV().transpose();
  if (R.determinant() < 0) {
    Eigen::Matrix3d flip = Eigen::Matrix3d::Identity();
    flip(2, 2) = -1;
    R = svd.matrixU() * flip * svd.matrixV().transpose();
  }
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = R;
  out.topRightCorner<3, 1>() = positionSum / positionWeight;
  return out.allFinite() ? out : hypothesis;
}

void BestFirst::push(int node) {
  if (placed_[node]) return;
  Decision decision;
  if (!evaluate(node, decision)) return;
  heap_.push({decision.confidence, node, ++stamp_[node]});
}

void BestFirst::growToEnd(std::vector<std::pair<int, double>>* placements) {
  while (!heap_.empty()) {
    const Entry top = heap_.top();
    heap_.pop();
    if (placed_[top.node] || top.stamp != stamp_[top.node]) continue;
    Decision decision;
    if (!evaluate(top.node, decision)) continue;
    const Eigen::Matrix4d chosen = decision.best;
    if (placements) placements->emplace_back(top.node, decision.confidence);
    place(top.node, chosen);
  }
}

void BestFirst::place(int node, const Eigen::Matrix4d& pose) {
  placed_[node] = 1;
  pose_[node] = pose;
  for (const int id : edgeIdsOf(node)) {
    const int other = otherEnd(node, id);
    if (!placed_[other]) push(other);
  }
  if (isView(node) && options_.sequence) {
    int neighbours[2], count = 0;
    sequenceNeighbours(node, neighbours, count);
    for (int n = 0; n < count; ++n) {
      if (placed_[neighbours[n]]) continue;
      push(neighbours[n]);
      // Its markers now see where it would land.
      for (const int id : edgeIdsOf(neighbours[n])) {
        const int marker = otherEnd(neighbours[n], id);
        if (!placed_[marker]) push(marker);
      }
    }
  }
}

bool BestFirst::prepare(JointStartReport& report, std::vector<Matrix4dList>& alternatives) {
  const CameraModel& camera = g_.settings.camera;
  const int M = markerCount();
  const int V = static_cast<int>(g_.views.size());
  cand_.assign(g_.edges.size(), EdgeCandidates());

  // The corner noise from the better candidates' residuals.
  std::vector<PlanarPoses> poses(g_.edges.size());
  std::vector<double> residuals;
  std::vector<double> depths;
  for (std::size_t id = 0; id < g_.edges.size(); ++id) {
    const GraphEdge& e = g_.edges[id];
    poses[id] = planarPoses(camera, g_.halfSizeOf(g_.markers[e.marker].name), e.corners);
    if (!poses[id].valid || !std::isfinite(poses[id].squaredError[0])) continue;
    residuals.push_back(poses[id].squaredError[0]);
    depths.push_back(poses[id].pose[0].tail<3>().norm());
  }
  if (residuals.empty()) return false;
  std::nth_element(residuals.begin(), residuals.begin() + residuals.size() / 2, residuals.end());
  const double sigma =
      std::max(kNoiseFloorPx, std::sqrt(residuals[residuals.size() / 2] / kChi2Median2));
  std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
  sequenceStep_ = std::max(1e-9, kSequenceStep * depths[depths.size() / 2]);
  report.noisePx = sigma;

  for (std::size_t id = 0; id < g_.edges.size(); ++id) {
    const PlanarPoses& p = poses[id];
    if (!p.valid) continue;
    GraphEdge& edge = g_.edges[id];
    const double s = g_.halfSizeOf(g_.markers[edge.marker].name);
    EdgeCandidates& ec = cand_[id];
    for (int k = 0; k < 2; ++k) {
      if (!std::isfinite(p.squaredError[k]) || !p.pose[k].allFinite()) continue;
      Candidate& c = ec.c[ec.count++];
      c.cameraFromMarker = poseToMatrix(p.pose[k]);
      c.sqrtInformation =
          rotationSqrtInformation(camera, s, c.cameraFromMarker, sigma, c.covariance);
      c.excess = std::min(kCap, (p.squaredError[k] - p.squaredError[0]) / (sigma * sigma));
    }
    if (ec.count == 2 && ec.c[1].excess < 4) ++report.ambiguousEdges;
    edge.candidates[0] = p.pose[0];
    edge.candidates[1] = ec.count == 2 ? p.pose[1] : p.pose[0];
    edge.hasCandidates = ec.count > 0;
  }

  piece_.assign(V, 0);
  if (options_.sequence) {
    int piece = 0;
    std::size_t next = 0;
    std::vector<int> breaks = options_.sequenceBreaks;
    std::sort(breaks.begin(), breaks.end());
    for (int v = 0; v < V; ++v) {
      while (next < breaks.size() && breaks[next] <= v) {
        ++piece;
        ++next;
      }
      piece_[v] = piece;
    }
  }

  pose_.assign(M + V, Eigen::Matrix4d::Identity());
  placed_.assign(M + V, 0);
  stamp_.assign(M + V, 0);
  // The markers first, from the relations between them; then every view
  // from the markers it sees (and its neighbours in a recording), best
  // first; a marker the relations could not reach is placed by its views.
  MarkerClusters(g_, cand_, piece_, options_.sequence, sequenceStep_)
      .run(alternatives, markerPlaced_);
  markerPlaced_[g_.fixedMarker] = 1;
  for (Matrix4dList& poses : alternatives) {
    poses[g_.fixedMarker] = poseToMatrix(g_.markers[g_.fixedMarker].pose);
  }
  if (alternatives.empty()) {
    alternatives.emplace_back(M, Eigen::Matrix4d::Identity());
    alternatives.back()[g_.fixedMarker] = poseToMatrix(g_.markers[g_.fixedMarker].pose);
  }
  return true;
}

void BestFirst::placeAround(const Matrix4dList& markerPoses,
                            JointStartReport& report,
                            CMGraph& target) {
  const int M = markerCount();
  const int V = static_cast<int>(g_.views.size());
  pose_.assign(M + V, Eigen::Matrix4d::Identity());
  placed_.assign(M + V, 0);
  stamp_.assign(M + V, 0);
  heap_ = std::priority_queue<Entry>();
  report.placements.clear();
  report.placedMarkers = report.placedViews = report.unplaced = 0;
  for (int m = 0; m < M; ++m) {
    if (!markerPlaced_[m]) continue;
    placed_[m] = 1;
    pose_[m] = markerPoses[m];
    report.placements.emplace_back(m, 0.0);
  }
  for (int m = 0; m < M; ++m) {
    if (placed_[m]) place(m, pose_[m]);
  }
  growToEnd(&report.placements);

  for (int node = 0; node < M + V; ++node) {
    if (!placed_[node]) {
      ++report.unplaced;
      continue;
    }
    if (isView(node)) {
      target.views[node - M].pose = matrixToPose(pose_[node]);
      ++report.placedViews;
    } else {
      target.markers[node].pose = matrixToPose(pose_[node]);
      ++report.placedMarkers;
    }
  }
}

}  // namespace

bool jointStart(CMGraph& graph, const JointStartOptions& options, JointStartReport* report) {
  if (graph.fixedMarker < 0) return false;
  JointStartReport local;
  JointStartReport& out = report ? *report : local;
  out = JointStartReport();
  const auto stopped = [&options] {
    return options.stop != nullptr && options.stop->load(std::memory_order_relaxed);
  };
  BestFirst start(graph, options);
  std::vector<Matrix4dList> alternatives;
  if (!start.prepare(out, alternatives) || stopped()) return false;
  out.alternatives = static_cast<int>(alternatives.size());
  if (alternatives.size() == 1) {
    start.placeAround(alternatives.front(), out, graph);
    relaxPoseGraph(graph);
    return out.placedViews > 0;
  }
  // Where the relations cannot tell a few choices apart, the corners can:
  // each is relaxed and adjusted, and the one that explains them best wins.
  double least = std::numeric_limits<double>::infinity();
  CMGraph best;
  JointStartReport bestReport;
  for (const Matrix4dList& poses : alternatives) {
    if (stopped()) return false;
    CMGraph trial = graph;
    JointStartReport trialReport = out;
    start.placeAround(poses, trialReport, trial);
    relaxPoseGraph(trial);
    globalBA(trial, 1.0, kTrialIterations, kTrialHuber, kTrialTolerance, false);
    const double cost = robustReprojectionCost(trial, kTrialHuber);
    if (cost < least || !std::isfinite(least)) {
      least = cost;
      best = std::move(trial);
      bestReport = trialReport;
    }
  }
  graph = std::move(best);
  out = bestReport;
  return out.placedViews > 0;
}

double robustReprojectionCost(const CMGraph& graph, double huberParameter) {
  const double d2 = huberParameter * huberParameter;
  double total = 0;
  for (const GraphEdge& edge : graph.edges) {
    const double s2 = edgeSquaredError(graph, edge);
    if (!std::isfinite(s2)) return std::numeric_limits<double>::infinity();
    total += s2 <= d2 ? s2 : 2 * huberParameter * std::sqrt(s2) - d2;
  }
  return total;
}

}  // namespace cmg
