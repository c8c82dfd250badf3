// The union-find of stage 4 and its merge rule: which two pixel sets join, and
// which root survives. findSegments and the whole-image reference of the tests
// both merge with it, so that a difference between them points at the pixel
// bookkeeping around the merge rather than at the rule. Private to the
// detector and its test oracles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detector/detector_stages.h"

namespace april::tag {

// Marks a neighbour that has no edge to the pixel.
constexpr uint16_t kNoEdge = 0xffff;

// Direction and magnitude spans of a pixel set, meaningful at its root.
// Aligned so that one never straddles two cache lines.
struct alignas(32) Span {
  double dmin, dmax, mmin, mmax;
};

// One pixel in the union-find.
struct Node {
  int parent;
  int size;
};

// Counting sort: turns the count of every cost into the first slot of its
// bucket and returns the number of edges.
inline size_t bucketStarts(std::vector<size_t>& counts) {
  size_t total = 0;
  for (size_t& c : counts) {
    const size_t here = c;
    c = total;
    total += here;
  }
  return total;
}

// Root of node i; every node on the way is pointed directly at the root.
inline int findRoot(Node* nodes, int i) {
  int root = i;
  while (nodes[root].parent != root) root = nodes[root].parent;
  while (nodes[i].parent != root) {
    const int next = nodes[i].parent;
    nodes[i].parent = root;
    i = next;
  }
  return root;
}

// Stage 4, merge: the edges in sorted order, each the pair of node numbers
// (pixel, neighbour) at ends[2k], ends[2k + 1], over nodeCount nodes. spans
// holds the span of every set of more than one pixel at its root;
// singleton(a) gives the span of node a while it is a set of its own. One
// merger may take several edge lists in turn, as if they were one.
template <typename Singleton>
class EdgeMerger {
 public:
  EdgeMerger(Node* node, Span* spans, Singleton singleton, int nodeCount, const TagDetector& params)
      : node_(node),
        spans_(spans),
        singleton_(singleton),
        angleSlack_(params.angleMergeSlack),
        magSlack_(params.magMergeSlack),
        tabulated_(std::min(kTabulated, nodeCount + 1)) {
    for (int total = 1; total < tabulated_; ++total) {
      angleTolerance_[total] = angleSlack_ / total;
      magTolerance_[total] = magSlack_ / total;
    }
  }

  void merge(const int* ends, size_t count) {
    constexpr double kTwoPi = 6.283185307179586;
    Node* node = node_;
    Span* spans = spans_;
    // The nodes of an edge lie anywhere in the image: fetch those of a later
    // edge while this one is merged.
    constexpr size_t kAhead = 32;
    constexpr size_t kNear = 8;
    for (size_t k = 0; k < count; ++k) {
      if (k + kAhead < count) {
        __builtin_prefetch(&node[ends[2 * (k + kAhead)]]);
        __builtin_prefetch(&node[ends[2 * (k + kAhead) + 1]]);
      }
      // Closer in, the parents' records (the roots, mostly) are in cache.
      if (k + kNear < count) {
        const int p0 = node[ends[2 * (k + kNear)]].parent;
        const int p1 = node[ends[2 * (k + kNear) + 1]].parent;
        __builtin_prefetch(&node[p0]);
        __builtin_prefetch(&node[p1]);
        __builtin_prefetch(&spans[p0]);
        __builtin_prefetch(&spans[p1]);
      }
      // Pixels that point at the same parent are in one set already (most
      // edges, once the early merges are done): no need to reach the root.
      const int ea = ends[2 * k];
      const int eb = ends[2 * k + 1];
      const int pa = node[ea].parent;
      const int pb = node[eb].parent;
      if (pa == pb) continue;
      // Mostly the parents are the roots already.
      const int a = node[pa].parent == pa ? pa : findRoot(node, ea);
      const int b = node[pb].parent == pb ? pb : findRoot(node, eb);
      if (a == b) continue;
      const int na = node[a].size;
      const int nb = node[b].size;
      const Span sa = na == 1 ? singleton_(a) : spans[a];
      const Span sb = nb == 1 ? singleton_(b) : spans[b];
      const double spanA = sa.dmax - sa.dmin;
      const double spanB = sb.dmax - sb.dmin;
      const double ca = (sa.dmin + sa.dmax) / 2;
      const double cb = (sb.dmin + sb.dmax) / 2;
      // A whole number of turns that moves b's interval next to a's.
      const double shift = wrapAngle(cb - ca) + ca - cb;
      const double lo = std::min(sa.dmin, sb.dmin + shift);
      double hi = std::max(sa.dmax, sb.dmax + shift);
      if (hi - lo > kTwoPi) hi = lo + kTwoPi;
      const double mlo = std::min(sa.mmin, sb.mmin);
      const double mhi = std::max(sa.mmax, sb.mmax);
      const int total = na + nb;
      const bool small = total < tabulated_;
      const double angleTol = small ? angleTolerance_[total] : angleSlack_ / total;
      const double magTol = small ? magTolerance_[total] : magSlack_ / total;
      if (!(hi - lo <= std::min(spanA, spanB) + angleTol &&
            mhi - mlo <= std::min(sa.mmax - sa.mmin, sb.mmax - sb.mmin) + magTol)) {
        continue;
      }
      // Union by size; on equal sizes the neighbour's side becomes the root.
      int root;
      if (na > nb) {
        node[b].parent = a;
        node[a].size += nb;
        root = a;
      } else {
        node[a].parent = b;
        node[b].size += na;
        root = b;
      }
      spans[root] = Span{lo, hi, mlo, mhi};
    }
  }

 private:
  // The tolerances of the small merged sizes, which are most merges, worked
  // out ahead: the divisions would otherwise hold up every merge decision.
  static constexpr int kTabulated = 4096;
  Node* node_;
  Span* spans_;
  Singleton singleton_;
  double angleSlack_, magSlack_;
  int tabulated_;
  double angleTolerance_[kTabulated];
  double magTolerance_[kTabulated];
};

template <typename Singleton>
void mergeEdges(const int* ends,
                size_t count,
                Node* node,
                Span* spans,
                Singleton singleton,
                int nodeCount,
                const TagDetector& params) {
  EdgeMerger<Singleton>(node, spans, singleton, nodeCount, params).merge(ends, count);
}

}  // namespace april::tag
