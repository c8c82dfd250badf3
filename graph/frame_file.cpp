#include "graph/frame_file.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <locale>
#include <sstream>
#include <string_view>

namespace {

constexpr int kTokensPerObservation = 15;
const char* const kFieldNames[kTokensPerObservation] = {
    "name", "r0", "r1", "r2", "t0", "t1", "t2", "x0", "y0", "x1", "y1", "x2", "y2", "x3", "y3"};

struct Token {
  std::string_view text;
  int line = 0;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits the text at white space, remembering each token's line.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      if (text[i] == '\n') ++line;
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    tokens.push_back({text.substr(start, i - start), line});
  }
  return tokens;
}

// A leading '+' is accepted, as formatted stream extraction accepts it.
std::string_view withoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// Walks the token list and reports where a problem lies.
class FrameParser {
 public:
  explicit FrameParser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  bool parse(std::vector<cmg::FrameObservations>& frames, std::string& error) {
    long long frameCount = 0;
    // Every frame needs at least its count token.
    if (!readCount("the frame count", 1, frameCount, error)) return false;
    frames.clear();
    frames.resize(static_cast<std::size_t>(frameCount));
    for (frame_ = 0; frame_ < frameCount; ++frame_) {
      observation_ = -1;
      long long n = 0;
      if (!readCount("the observation count", kTokensPerObservation, n, error)) return false;
      cmg::FrameObservations& observations = frames[static_cast<std::size_t>(frame_)];
      observations.resize(static_cast<std::size_t>(n));
      for (observation_ = 0; observation_ < n; ++observation_) {
        if (!readObservation(observations[static_cast<std::size_t>(observation_)], error))
          return false;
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

  std::string lineOf(std::size_t index) const {
    return "line " + std::to_string(tokens_[index].line);
  }

  std::string endOfFile(const std::string& what) const {
    std::string text = "the file ends before " + what;
    if (frame_ >= 0) text += " (" + where() + ")";
    return text;
  }

  // A count, checked against the tokens left: each item it announces needs at
  // least `tokensPerItem` more tokens, so nothing is ever sized from a count
  // the file cannot back.
  bool readCount(const char* what, int tokensPerItem, long long& count, std::string& error) {
    if (next_ >= tokens_.size()) {
      error = endOfFile(what);
      return false;
    }
    const std::size_t index = next_++;
    const std::string_view text = withoutPlus(tokens_[index].text);
    const std::string prefix =
        (frame_ >= 0 ? where() + ", " : std::string()) + lineOf(index) + ": ";
    const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      error = prefix + what + " is not an integer: \"" + std::string(tokens_[index].text) + "\"";
      return false;
    }
    if (count < 0) {
      error = prefix + what + " is negative: " + std::to_string(count);
      return false;
    }
    const std::size_t left = tokens_.size() - next_;
    if (static_cast<unsigned long long>(count) > left / static_cast<std::size_t>(tokensPerItem)) {
      error = prefix + what + " " + std::to_string(count) +
              " is larger than the rest of the file can hold";
      return false;
    }
    return true;
  }

  bool readNumber(int field, double& value, std::string& error) {
    if (next_ >= tokens_.size()) {
      error = endOfFile(std::string("field ") + kFieldNames[field]);
      return false;
    }
    const std::size_t index = next_++;
    const std::string_view text = withoutPlus(tokens_[index].text);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string prefix = where() + ", " + lineOf(index) + ": field " + kFieldNames[field];
    if (result.ec == std::errc::result_out_of_range) {
      error = prefix + " is out of range: \"" + std::string(tokens_[index].text) + "\"";
      return false;
    }
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      error = prefix + " is not a number: \"" + std::string(tokens_[index].text) + "\"";
      return false;
    }
    if (!std::isfinite(value)) {
      error = prefix + " is not finite: \"" + std::string(tokens_[index].text) + "\"";
      return false;
    }
    return true;
  }

  bool readObservation(cmg::MarkerObservation& obs, std::string& error) {
    if (next_ >= tokens_.size()) {
      error = endOfFile("field name");
      return false;
    }
    obs.name = std::string(tokens_[next_++].text);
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

  const std::vector<Token>& tokens_;
  std::size_t next_ = 0;
  long long frame_ = -1;
  long long observation_ = -1;
};

}  // namespace

bool readFrames(std::istream& in, std::vector<cmg::FrameObservations>& frames, std::string& error) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return false;
  }
  const std::vector<Token> tokens = tokenize(text);
  return FrameParser(tokens).parse(frames, error);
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
