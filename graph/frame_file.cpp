#include "graph/frame_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"

namespace {

constexpr int kTokensPerObservation = 15;
const char* const kFieldNames[kTokensPerObservation] = {
    "name", "r0", "r1", "r2", "t0", "t1", "t2", "x0", "y0", "x1", "y1", "x2", "y2", "x3", "y3"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The tokens of a stream, read as they are needed: nothing after the last
// frame is ever read, and no token grows without bound (a device such as
// /dev/zero is one endless token).
class TokenStream {
 public:
  explicit TokenStream(std::istream& in) : in_(in), buffer_(in.rdbuf()) {
    // The size of what is left, when the stream can tell it (a file), bounds
    // the counts; a pipe cannot tell, and its counts are not sized from.
    const std::streampos here = in.tellg();
    if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
      const std::streampos end = in.tellg();
      in.seekg(here);
      if (end != std::streampos(-1) && end >= here) {
        left_ = static_cast<unsigned long long>(end - here);
        sized_ = true;
      }
    }
    in.clear(in.rdstate() & ~std::ios::failbit);
  }

  // The next token into `text` and the line it starts on. False at the end
  // of the stream, or when the token is longer than kMaxTokenBytes (`tooLong`
  // is then set, `text` holds its start).
  bool next(std::string& text, int& line, bool& tooLong) {
    text.clear();
    tooLong = false;
    int c = bump();
    while (c != kEnd && isSpace(static_cast<char>(c))) {
      if (c == '\n') ++line_;
      c = bump();
    }
    if (c == kEnd) return false;
    line = line_;
    while (c != kEnd && !isSpace(static_cast<char>(c))) {
      if (text.size() == kMaxTokenBytes) {
        tooLong = true;
        return false;
      }
      text.push_back(static_cast<char>(c));
      c = peekBump();
    }
    if (c == '\n') ++line_;
    return true;
  }

  bool bad() const { return in_.bad(); }
  // Bytes not yet read, when known.
  bool sized() const { return sized_; }
  unsigned long long left() const { return left_; }

  static constexpr std::size_t kMaxTokenBytes = 4096;

 private:
  static constexpr int kEnd = std::char_traits<char>::eof();

  int bump() {
    if (buffer_ == nullptr) return kEnd;
    const int c = buffer_->sbumpc();
    if (c == kEnd) {
      in_.setstate(std::ios::eofbit);
    } else if (left_ > 0) {
      --left_;
    }
    return c;
  }
  // The character after a token's character; the separator that ends a
  // token is consumed with it.
  int peekBump() { return bump(); }

  std::istream& in_;
  std::streambuf* buffer_;
  unsigned long long left_ = 0;
  bool sized_ = false;
  int line_ = 1;
};

// A leading '+' is accepted, as formatted stream extraction accepts it.
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Reads the frames token by token and reports where a problem lies.
// A frame of one observation, kept in a fifth of a MarkerObservation's room
// until the whole file tells whether it can ever join.
struct SingleObservation {
  std::size_t frame;
  std::uint32_t name;
  double values[14];  // pose, then corners
};

class FrameParser {
 public:
  explicit FrameParser(TokenStream& tokens) : tokens_(tokens) {}

  bool parse(std::vector<cmg::FrameObservations>& frames,
             std::string& error,
             FrameSieve* sieve = nullptr) {
    long long frameCount = 0;
    // Every frame needs at least its count token.
    if (!readCount("the frame count", 1, frameCount, error)) return false;
    frames.clear();
    if (sieve != nullptr) {
      sieve->names.clear();
      sieve->firstName.clear();
    }
    // Sized from the count only when the file's size has backed it.
    if (tokens_.sized()) frames.reserve(static_cast<std::size_t>(frameCount));
    std::vector<SingleObservation> singles;
    std::unordered_map<std::string, std::uint32_t> nameIndex;
    std::vector<std::string> names;
    std::unordered_set<std::string> linked;
    cmg::MarkerObservation single;
    for (frame_ = 0; frame_ < frameCount; ++frame_) {
      observation_ = -1;
      long long n = 0;
      if (!readCount("the observation count", kTokensPerObservation, n, error)) return false;
      frames.emplace_back();
      if (sieve != nullptr && n == 1) {
        observation_ = 0;
        if (!readObservation(single, error)) return false;
        if (sieve->firstName.empty()) sieve->firstName = single.name;
        const auto it =
            nameIndex.emplace(single.name, static_cast<std::uint32_t>(names.size())).first;
        if (it->second == names.size()) names.push_back(single.name);
        SingleObservation s{static_cast<std::size_t>(frame_), it->second, {}};
        std::copy(single.pose.data(), single.pose.data() + 6, s.values);
        std::copy(single.corners.data(), single.corners.data() + 8, s.values + 6);
        singles.push_back(s);
        continue;
      }
      cmg::FrameObservations& observations = frames.back();
      if (tokens_.sized()) observations.reserve(static_cast<std::size_t>(n));
      for (observation_ = 0; observation_ < n; ++observation_) {
        observations.emplace_back();
        if (!readObservation(observations.back(), error)) return false;
        if (sieve != nullptr) {
          if (sieve->firstName.empty()) sieve->firstName = observations.back().name;
          linked.insert(observations.back().name);
        }
      }
    }
    if (sieve != nullptr) {
      sieve->dropped = 0;
      sieve->names.insert(linked.begin(), linked.end());
      sieve->names.insert(names.begin(), names.end());
      for (const SingleObservation& s : singles) {
        const std::string& name = names[s.name];
        if (linked.count(name) == 0 && sieve->known.count(name) == 0) {
          ++sieve->dropped;
          continue;
        }
        cmg::MarkerObservation& obs = frames[s.frame].emplace_back();
        obs.name = name;
        std::copy(s.values, s.values + 6, obs.pose.data());
        std::copy(s.values + 6, s.values + 14, obs.corners.data());
        obs.covariance.setZero();
      }
    }
    return true;
  }

 private:
  std::string where() const {
    std::string text;
    if (frame_ >= 0) text += "frame " + std::to_string(frame_);
    if (observation_ >= 0) text += ", observation " + std::to_string(observation_);
    return text;
  }

  std::string endOfFile(const std::string& what) const {
    std::string text = "the file ends before " + what;
    if (frame_ >= 0) text += " (" + where() + ")";
    return text;
  }

  // The next token, or false with `error` set at the end of the file or on a
  // token too long to be one of the file's.
  bool take(const std::string& what, std::string& error) {
    if (tokens_.next(token_, line_, tooLong_)) return true;
    return cannotTake(what, error);
  }

  // take() for a number field, whose name is spelt out only on a failure:
  // a file of millions of numbers must not build a string for each.
  bool takeField(int field, std::string& error) {
    if (tokens_.next(token_, line_, tooLong_)) return true;
    return cannotTake(std::string("field ") + kFieldNames[field], error);
  }

  bool cannotTake(const std::string& what, std::string& error) {
    const bool tooLong = tooLong_;
    if (tokens_.bad()) {
      error = "read error";
    } else if (tooLong) {
      error = (frame_ >= 0 ? where() + ", " : std::string()) + "line " + std::to_string(line_) +
              ": " + what + " is longer than " + std::to_string(TokenStream::kMaxTokenBytes) +
              " bytes; this is no frame file";
    } else {
      error = endOfFile(what);
    }
    return false;
  }

  // A count. When the file's size is known, each item it announces needs at
  // least `tokensPerItem` more tokens of a character and a separator each,
  // so nothing is ever sized from a count the file cannot back.
  bool readCount(const char* what, int tokensPerItem, long long& count, std::string& error) {
    if (!tokens_.next(token_, line_, tooLong_)) return cannotTake(what, error);
    const std::string_view text = withoutPlus(token_);
    const auto prefix = [this] {
      return (frame_ >= 0 ? where() + ", " : std::string()) + "line " + std::to_string(line_) +
             ": ";
    };
    const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      error = prefix() + what + " is not an integer: \"" + token_ + "\"";
      return false;
    }
    if (count < 0) {
      error = prefix() + what + " is negative: " + std::to_string(count);
      return false;
    }
    // The separator after the count is read with it; the items need their
    // first character and a separator before every further token.
    if (tokens_.sized() &&
        static_cast<unsigned long long>(count) >
            (tokens_.left() + 1) / (2 * static_cast<unsigned long long>(tokensPerItem))) {
      error = prefix() + what + " " + std::to_string(count) +
              " is larger than the rest of the file can hold";
      return false;
    }
    return true;
  }

  bool readNumber(int field, double& value, std::string& error) {
    if (!takeField(field, error)) return false;
    const std::string_view text = withoutPlus(token_);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc() && result.ptr == text.data() + text.size() &&
        std::isfinite(value)) {
      return true;
    }
    const std::string prefix =
        where() + ", line " + std::to_string(line_) + ": field " + kFieldNames[field];
    if (result.ec == std::errc::result_out_of_range) {
      error = prefix + " is out of range: \"" + token_ + "\"";
      return false;
    }
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      error = prefix + " is not a number: \"" + token_ + "\"";
      return false;
    }
    if (!std::isfinite(value)) {
      error = prefix + " is not finite: \"" + token_ + "\"";
      return false;
    }
    return true;
  }

  bool readObservation(cmg::MarkerObservation& obs, std::string& error) {
    if (!take("field name", error)) return false;
    obs.name = token_;
    for (int i = 0; i < 6; ++i) {
      if (!readNumber(1 + i, obs.pose[i], error)) return false;
    }
    for (int i = 0; i < 8; ++i) {
      // x0 y0 x1 y1 ... is the memory order of the 2x4 corner matrix.
      if (!readNumber(7 + i, obs.corners.data()[i], error)) return false;
    }
    obs.covariance.setZero();
    return true;
  }

  TokenStream& tokens_;
  std::string token_;
  bool tooLong_ = false;
  int line_ = 1;
  long long frame_ = -1;
  long long observation_ = -1;
};

}  // namespace

bool readFrames(std::istream& in, std::vector<cmg::FrameObservations>& frames, std::string& error) {
  TokenStream tokens(in);
  return FrameParser(tokens).parse(frames, error);
}

bool readFrames(std::istream& in,
                std::vector<cmg::FrameObservations>& frames,
                std::string& error,
                FrameSieve& sieve) {
  TokenStream tokens(in);
  return FrameParser(tokens).parse(frames, error, &sieve);
}

void writeFrames(std::ostream& out, const std::vector<cmg::FrameObservations>& frames) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os.precision(17);
  os << frames.size() << '\n';
  for (const cmg::FrameObservations& frame : frames) {
    os << frame.size() << '\n';
    for (const cmg::MarkerObservation& obs : frame) {
      os << obs.name;
      for (int i = 0; i < 6; ++i) os << ' ' << obs.pose[i];
      for (int i = 0; i < 8; ++i) os << ' ' << obs.corners.data()[i];
      os << '\n';
    }
  }
  out << os.str();
}

namespace {

double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return a.x() * b.y() - a.y() * b.x();
}

// Whether the segments pq and rs cross at a point inside both.
bool segmentsCross(const Eigen::Vector2d& p,
                   const Eigen::Vector2d& q,
                   const Eigen::Vector2d& r,
                   const Eigen::Vector2d& s) {
  const double d1 = cross(q - p, r - p), d2 = cross(q - p, s - p);
  const double d3 = cross(s - r, p - r), d4 = cross(s - r, q - r);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

constexpr double kMinCornerGapPx = 1;
constexpr double kMinAreaPx2 = 1;
constexpr double kMinAreaOfLongestSide = 0.01;
constexpr std::size_t kNamedDrops = 20;

}  // namespace

std::string cornersDefect(const cmg::Corners& c) {
  if (!c.allFinite()) return "its corners are not finite";
  double longest = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const double gap = (c.col(i) - c.col(j)).norm();
      if (!(gap >= kMinCornerGapPx)) {
        return "its corners " + std::to_string(i) + " and " + std::to_string(j) + " coincide";
      }
      longest = std::max(longest, gap);
    }
  }
  if (segmentsCross(c.col(0), c.col(1), c.col(2), c.col(3)) ||
      segmentsCross(c.col(1), c.col(2), c.col(3), c.col(0))) {
    return "its sides cross (the corners are out of order)";
  }
  double twiceArea = 0;
  for (int k = 0; k < 4; ++k) twiceArea += cross(c.col(k), c.col((k + 1) % 4));
  const double area = std::abs(twiceArea) / 2;
  if (area < kMinAreaPx2 || area < kMinAreaOfLongestSide * longest * longest) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os.precision(3);
    os << "its area is " << area << " px^2 (its corners lie on about one line)";
    return os.str();
  }
  return std::string();
}

std::string observationDefect(const cmg::MarkerObservation& observation) {
  const std::string defect = cornersDefect(observation.corners);
  if (!defect.empty()) return defect;
  if (std::isfinite(observation.pose[5]) && !(observation.pose[5] > 0)) {
    return "it lies behind the camera (t2 <= 0)";
  }
  return std::string();
}

std::size_t dropUnusableObservations(std::vector<cmg::FrameObservations>& frames,
                                     const std::string& tag) {
  std::size_t dropped = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    cmg::FrameObservations& frame = frames[f];
    for (std::size_t k = 0; k < frame.size();) {
      const std::string defect = observationDefect(frame[k]);
      if (defect.empty()) {
        ++k;
        continue;
      }
      if (dropped < kNamedDrops) {
        klog::warn(tag, "frame ", f, ", marker ", klog::recordToken(frame[k].name),
                   " dropped: ", defect);
      }
      ++dropped;
      frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  if (dropped > kNamedDrops) {
    klog::warn(tag, dropped - kNamedDrops, " more observations dropped, ", dropped,
               " in all (corners that coincide, cross or lie on one line, or markers "
               "behind the camera)");
  }
  return dropped;
}
